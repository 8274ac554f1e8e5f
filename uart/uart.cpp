// Serial port: open, line set-up, reads with a short wait, whole writes.
#include "uart/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "log/log.h"

namespace {

uart_port_info_t uart_port_info[] = {
    {"ext_sdk", "/dev/ttyAMA4", 115200, -1, 0},
};

// Reads and writes hold it shared, uart_init and uart_deinit exclusively, so
// the descriptor is never closed under a read or a write in progress.
std::shared_mutex uart_lock;

struct baud_entry {
    int rate;
    speed_t speed;
};

constexpr baud_entry kBaudTable[] = {
    {2500000, B2500000}, {2000000, B2000000}, {1500000, B1500000}, {1152000, B1152000},
    {1000000, B1000000}, {921600, B921600},   {460800, B460800},   {230400, B230400},
    {115200, B115200},   {57600, B57600},     {19200, B19200},     {9600, B9600},
    {4800, B4800},       {2400, B2400},       {1200, B1200},       {300, B300},
};

constexpr int kRecvWaitMs = 10;

// Ends a uart_wait_input: a stop, or the port opened or closed.
int wake_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

}  // namespace

uart_port_info_t* get_uart_init_info(uint32_t index) {
    return index < sizeof uart_port_info / sizeof uart_port_info[0] ? &uart_port_info[index] : nullptr;
}

int uart_init(void) {
    std::unique_lock<std::shared_mutex> lock(uart_lock);
    uart_port_info_t& port = uart_port_info[0];
    int fd = -1;
    if (uart_open(&fd, port.path) != 0) {
        SYS_LOGE("uart_open %s faild", port.path);
        return -1;
    }
    if (uart_set(fd, static_cast<int>(port.baud), 0, 8, 1, 'N') != 0) {
        SYS_LOGE("uart_set %s faild", port.path);
        close(fd);
        return -1;
    }
    if (port.fd >= 0) close(port.fd);  // a second init replaces the earlier descriptor
    port.fd = fd;
    port.open = 1;
    uart_wake(0);
    SYS_LOGD("uart init!");
    return 0;
}

int uart_deinit(void) {
    std::unique_lock<std::shared_mutex> lock(uart_lock);
    uart_wake(0);
    uart_port_info_t& port = uart_port_info[0];
    port.open = 0;
    if (port.fd >= 0) {
        close(port.fd);
        port.fd = -1;
    }
    SYS_LOGD("uart stop!");
    return 0;
}

int uart_read(uint32_t index, uint8_t* buf, int size) {
    uart_port_info_t* port = get_uart_init_info(index);
    if (port == nullptr) return 0;
    std::shared_lock<std::shared_mutex> lock(uart_lock);
    if (port->open != 1) return 0;
    return uart_recv(port->fd, buf, size);
}

int uart_wait_input(uint32_t index, int timeout_ms) {
    uart_port_info_t* port = get_uart_init_info(index);
    if (port == nullptr) return 0;
    // The wait holds a descriptor of its own, not the lock: a write or
    // uart_deinit never waits behind it, and a descriptor number closed
    // meanwhile is never polled.
    int fd = -1;
    {
        std::shared_lock<std::shared_mutex> lock(uart_lock);
        if (port->open == 1 && port->fd >= 0) {
            fd = fcntl(port->fd, F_DUPFD_CLOEXEC, 0);
            // No descriptor to spare (the process is at its limit): a wait
            // on the wake-up alone would not see the port's input, so the
            // caller looks at the port again at its own pace.
            if (fd < 0) return -1;
        }
    }
    pollfd p[2] = {{wake_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    if (n > 0 && (p[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!read(wake_fd(), &count, sizeof count);
    }
    const bool ready = n > 0 && fd >= 0 && p[1].revents != 0;
    if (fd >= 0) close(fd);
    return ready ? 1 : 0;
}

void uart_wake(uint32_t index) {
    if (get_uart_init_info(index) == nullptr) return;
    const uint64_t one = 1;
    (void)!write(wake_fd(), &one, sizeof one);
}

int uart_write(uint32_t index, const uint8_t* bytes, int count) {
    uart_port_info_t* port = get_uart_init_info(index);
    if (port == nullptr) return 0;
    std::shared_lock<std::shared_mutex> lock(uart_lock);
    if (port->open != 1) return 0;
    return uart_send(port->fd, bytes, count);
}

int uart_open(int* fd, const char* path) {
    const int d = open(path, O_RDWR | O_NOCTTY | O_NDELAY);
    if (d < 0) {
        SYS_LOGE("Can't Open Serial Port: %s", std::strerror(errno));
        return -1;
    }
    // Opened without blocking; reads and writes block again from here on.
    if (fcntl(d, F_SETFL, 0) < 0) {
        SYS_LOGE("fcntl failed!");
        close(d);
        return -1;
    }
    *fd = d;
    return 0;
}

int uart_set(int fd, int baud, int flow_ctrl, int databits, int stopbits, int parity) {
    struct termios old_opt {};
    if (tcgetattr(fd, &old_opt) != 0) {
        SYS_LOGE("SetupSerial 1: %s", std::strerror(errno));
        return -1;
    }
    // Start from nothing: none of the port's earlier settings survive.
    struct termios opt {};
    speed_t speed = cfgetospeed(&old_opt);  // a rate outside the table keeps the current speed
    for (const auto& e : kBaudTable) {
        if (e.rate == baud) {
            speed = e.speed;
            break;
        }
    }
    cfsetispeed(&opt, speed);
    cfsetospeed(&opt, speed);

    if (flow_ctrl == 1) opt.c_cflag |= CRTSCTS;
    opt.c_cflag |= CLOCAL | CREAD;

    opt.c_cflag &= ~CSIZE;
    switch (databits) {
    case 5: opt.c_cflag |= CS5; break;
    case 6: opt.c_cflag |= CS6; break;
    case 7: opt.c_cflag |= CS7; break;
    case 8: opt.c_cflag |= CS8; break;
    default:
        SYS_LOGE("Unsupported data size");
        return -1;
    }

    switch (parity) {
    case 'n':
    case 'N':
    case 's':
    case 'S':
        opt.c_cflag &= ~PARENB;
        opt.c_iflag &= ~INPCK;
        break;
    case 'o':
    case 'O':
        opt.c_cflag |= PARENB | PARODD;
        opt.c_iflag |= INPCK;
        break;
    case 'e':
    case 'E':
        opt.c_cflag |= PARENB;
        opt.c_cflag &= ~PARODD;
        opt.c_iflag |= INPCK;
        break;
    default:
        SYS_LOGE("Unsupported parity");
        return -1;
    }

    switch (stopbits) {
    case 1: opt.c_cflag &= ~CSTOPB; break;
    case 2: opt.c_cflag |= CSTOPB; break;
    default:
        SYS_LOGE("Unsupported stop bits");
        return -1;
    }

    // Raw: no output processing, no canonical input, no echo, no signal
    // characters, no input translation.
    opt.c_oflag &= ~OPOST;
    opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    opt.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY);
    opt.c_cc[VMIN] = 1;
    opt.c_cc[VTIME] = 1;

    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        SYS_LOGE("com set error: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int uart_send(int fd, const uint8_t* bytes, int count) {
    int done = 0;
    while (done < count) {
        const ssize_t n = write(fd, bytes + done, static_cast<size_t>(count - done));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            SYS_LOGE("send error: %s(errno: %d)", std::strerror(err), err);
            SYS_LOGE("sned error:%d %d", done, count);
            tcflush(fd, TCOFLUSH);
            return -1;
        }
        done += static_cast<int>(n);
    }
    return done;
}

int uart_recv(int fd, uint8_t* buf, int size) {
    struct pollfd p {fd, POLLIN, 0};
    const int ready = poll(&p, 1, kRecvWaitMs);
    if (ready <= 0 || (p.revents & POLLIN) == 0) return 0;
    return static_cast<int>(read(fd, buf, static_cast<size_t>(size)));
}

int uart_close(int fd) { return close(fd); }

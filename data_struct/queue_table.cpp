#include "data_struct/queue_table.h"

#include "log/log.h"

namespace {
constexpr uint32_t kLinkLongSize = 204800;
constexpr uint32_t kLinkSmallSize = 4096;
constexpr uint32_t kSearchSize = 409600;

struct queue_table_entry_t {
    uint8_t* tx_buf = nullptr;
    uint8_t* rx_buf = nullptr;
    uint32_t tx_size = 0;
    uint32_t rx_size = 0;
    block_queue_t tx;
    block_queue_t rx;
};

queue_table_entry_t queue_table[QUEUE_TABLE_ENTRIES];

uint8_t tcp_sdk_tx_0_buf[kLinkLongSize];
uint8_t tcp_sdk_rx_0_buf[kLinkLongSize];
uint8_t tcp_sdk_client_tx_0_buf[kLinkLongSize];
uint8_t tcp_sdk_client_rx_0_buf[kLinkLongSize];
uint8_t udp_ex_sdk_tx_buf[kLinkSmallSize];
uint8_t udp_ex_sdk_rx_buf[kLinkSmallSize];
uint8_t tcp_ex_sdk_tx_buf[kLinkSmallSize];
uint8_t tcp_ex_sdk_rx_buf[kLinkSmallSize];
uint8_t udp_search_server_tx_buf[kSearchSize];
uint8_t udp_search_server_rx_buf[kSearchSize];
uint8_t udp_ex_sdk_server_tx_buf[kSearchSize];
uint8_t udp_ex_sdk_server_rx_buf[kSearchSize];

void bind_entry(uint32_t index, uint8_t* tx, uint8_t* rx, uint32_t size) {
    queue_table_entry_t& e = queue_table[index];
    e.tx_buf = tx;
    e.rx_buf = rx;
    e.tx_size = size;
    e.rx_size = size;
    init_queue(&e.tx, e.tx_buf, e.tx_size);
    init_queue(&e.rx, e.rx_buf, e.rx_size);
}

// The entry of an index, or null (logged) when the index is past the table.
queue_table_entry_t* entry(uint32_t index) {
    if (index >= QUEUE_TABLE_ENTRIES) {
        SYS_LOGE("queue_table index:%u out of range", index);
        return nullptr;
    }
    return &queue_table[index];
}
}  // namespace

void queue_table_init(void) {
    bind_entry(0, tcp_sdk_tx_0_buf, tcp_sdk_rx_0_buf, kLinkLongSize);
    bind_entry(1, tcp_sdk_client_tx_0_buf, tcp_sdk_client_rx_0_buf, kLinkLongSize);
    bind_entry(2, udp_ex_sdk_tx_buf, udp_ex_sdk_rx_buf, kLinkSmallSize);
    bind_entry(3, tcp_ex_sdk_tx_buf, tcp_ex_sdk_rx_buf, kLinkSmallSize);
}

void queue_search_table_init(void) {
    bind_entry(4, udp_search_server_tx_buf, udp_search_server_rx_buf, kSearchSize);
    bind_entry(5, udp_ex_sdk_server_tx_buf, udp_ex_sdk_server_rx_buf, kSearchSize);
}

uint32_t write_rx_queue(uint32_t index, const uint8_t* source, uint32_t length) {
    queue_table_entry_t* e = entry(index);
    return e ? write_block_queue(&e->rx, source, length) : 0;
}

uint32_t queue_read(uint32_t index, uint8_t* destination, uint32_t maximum) {
    queue_table_entry_t* e = entry(index);
    return e ? read_block_queue(destination, &e->rx, maximum) : 0;
}

uint32_t queue_puts(uint32_t index, const uint8_t* source, uint32_t length) {
    queue_table_entry_t* e = entry(index);
    return e ? write_block_queue(&e->tx, source, length) : 0;
}

int queue_puts_ext(uint32_t index, const uint8_t* source, uint32_t length) {
    queue_table_entry_t* e = entry(index);
    return e ? write_block_queue_ext(&e->tx, source, length) : 0;
}

uint32_t read_tx_queue(uint32_t index, uint8_t* destination, uint32_t maximum) {
    queue_table_entry_t* e = entry(index);
    return e ? read_block_queue(destination, &e->tx, maximum) : 0;
}

void rx_queue_clear(uint32_t index) {
    queue_table_entry_t* e = entry(index);
    if (e == nullptr) return;
    // The reader drops what is held by moving its own index up to the writer's.
    e->rx.read.store(e->rx.write.load(std::memory_order_acquire), std::memory_order_release);
}

uint32_t rx_queue_length(uint32_t index) {
    queue_table_entry_t* e = entry(index);
    return e ? block_queue_length(&e->rx) : 0;
}

uint32_t tx_queue_length(uint32_t index) {
    queue_table_entry_t* e = entry(index);
    return e ? block_queue_length(&e->tx) : 0;
}

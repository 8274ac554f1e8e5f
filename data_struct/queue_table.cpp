/*
 * Maps six link indices to pairs of byte rings over static buffers. bind_entry records each buffer
 * and sets up its ring. Every public call picks the entry's rx or tx ring through entry(), which
 * logs and yields null for an index past the table. The two init functions bind separate entries,
 * 0 to 3 and then 4 and 5. The buffers are file-scope arrays, so the rings' storage lasts as long
 * as the process.
 */
#include "data_struct/queue_table.h"

#include "log/log.h"

namespace {
constexpr uint32_t kLinkLongSize = 204800;
constexpr uint32_t kLinkSmallSize = 4096;
// The twelve buffers total 4 x 204,800 + 4 x 4,096 + 4 x 409,600 = 2,473,984 bytes.
constexpr uint32_t kSearchSize = 409600;

// The buffer pointers stay null and the sizes 0 until bind_entry binds the entry.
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

// Both rings of an entry get the same size. Calling it again on a bound index sets both rings up
// afresh through init_queue.
void bind_entry(uint32_t index, uint8_t* tx, uint8_t* rx, uint32_t size) {
    queue_table_entry_t& e = queue_table[index];
    e.tx_buf = tx;
    e.rx_buf = rx;
    e.tx_size = size;
    e.rx_size = size;
    init_queue(&e.tx, e.tx_buf, e.tx_size);
    init_queue(&e.rx, e.rx_buf, e.rx_size);
}

// The rings of an index, or null (logged) when the index is past the
// table; the ring functions store and yield nothing for a null ring.
queue_table_entry_t* entry(uint32_t index) {
    if (index < QUEUE_TABLE_ENTRIES) return &queue_table[index];
    SYS_LOGE("queue_table index:%u out of range", index);
    return nullptr;
}

block_queue_t* rx_ring(uint32_t index) {
    queue_table_entry_t* e = entry(index);
    return e ? &e->rx : nullptr;
}

block_queue_t* tx_ring(uint32_t index) {
    queue_table_entry_t* e = entry(index);
    return e ? &e->tx : nullptr;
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
    return write_block_queue(rx_ring(index), source, length);
}

uint32_t queue_read(uint32_t index, uint8_t* destination, uint32_t maximum) {
    // read_block_queue takes the destination first and the ring second, the reverse of
    // write_block_queue's order.
    return read_block_queue(destination, rx_ring(index), maximum);
}

uint32_t queue_puts(uint32_t index, const uint8_t* source, uint32_t length) {
    return write_block_queue(tx_ring(index), source, length);
}

int queue_puts_ext(uint32_t index, const uint8_t* source, uint32_t length) {
    block_queue_t* ring = tx_ring(index);
    // The ring is checked here rather than passed on as null, so an index past the table returns
    // 0, the same as a frame that does not fit.
    return ring ? write_block_queue_ext(ring, source, length) : 0;
}

uint32_t read_tx_queue(uint32_t index, uint8_t* destination, uint32_t maximum) {
    return read_block_queue(destination, tx_ring(index), maximum);
}

void rx_queue_clear(uint32_t index) {
    block_queue_t* ring = rx_ring(index);
    if (ring == nullptr) return;
    // The reader drops what is held by moving its own index up to the writer's.
    ring->read.store(ring->write.load(std::memory_order_acquire), std::memory_order_release);
}

// Both length calls pass the ring found by index, which is null for an index past the table.
uint32_t rx_queue_length(uint32_t index) { return block_queue_length(rx_ring(index)); }

uint32_t tx_queue_length(uint32_t index) { return block_queue_length(tx_ring(index)); }

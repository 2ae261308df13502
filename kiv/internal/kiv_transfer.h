// The transfers behind a channel's write and read: unreliable (numbered packets, no answers)
// and reliable (a sliding window with acknowledgements, loss reports and resends), with the
// helpers they share.
#ifndef KIV_TRANSFER_H
#define KIV_TRANSFER_H

#include <cstdint>

#include "kiv/internal/kiv_packet.h"
#include "kiv/kiv_queue.h"

#define KIV_API_TAG "KIV_API:"

// Lines that name the routine given instead of the calling function, with the prefix of
// KIV_LOG_E / KIV_LOG_I: a routine written as steps keeps one name in every line it logs.
#define KIV_LOG_E_AS(func, tag, fmt, ...)                                                                          \
    UlkaLogger_Log(KIV_LOG_MODULE, ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR, "[Error]-[%s:%d]" tag fmt, func, __LINE__, \
                   ##__VA_ARGS__)
#define KIV_LOG_I_AS(func, tag, fmt, ...)                                                                        \
    UlkaLogger_Log(KIV_LOG_MODULE, ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, "[Info]-[%s:%d]" tag fmt, func, __LINE__, \
                   ##__VA_ARGS__)

#define KIV_RELIABLE_SEND_WINDOW 24u
#define KIV_RECV_WINDOW_SLOTS 17u
#define KIV_RECV_CACHE_AHEAD 16u

// Payload bytes per packet: 232 towards a mobile device, else 57,320 (4,072 on 0x1001).
uint32_t kiv_get_data_buf_size(kiv_channel_ctx *channel, uint32_t machineType);
// Takes every message out of the queue and gives back the packet buffers they carry.
int32_t kiv_clear_msgq(kiv_msgq_t msgq);

int32_t kiv_send_data_unreliable(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent);
int32_t kiv_recv_data_unreliable(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t capacity, uint32_t *received);

int32_t kiv_send_data_reliable(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent);
int32_t kiv_send_data_reliable_legacy(kiv_channel_ctx *channel, const uint8_t *data, uint32_t length, uint32_t *sent);
int32_t send_data_packet(kiv_channel_ctx *channel, const uint8_t *payload, int32_t length, uint16_t seq, uint8_t last);
int32_t send_ack_req_packet(kiv_channel_ctx *channel, uint16_t seq);
int32_t send_ack_fin_packet(kiv_channel_ctx *channel, uint16_t seq);

int32_t kiv_recv_data_reliable(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t length, uint32_t *received);
int32_t kiv_recv_data_reliable_legacy(kiv_channel_ctx *channel, uint8_t *buffer, uint32_t length,
                                      uint32_t *received);
int32_t kiv_send_ack(kiv_channel_ctx *channel, uint16_t seq, uint8_t lost);
int32_t kiv_add_to_recv_table(kiv_recv_table_item *table, uint8_t *count, uint16_t seq, uint8_t *pointer,
                              uint32_t length);
int32_t kiv_search_recv_table(kiv_recv_table_item *table, uint8_t *count, uint16_t seq, uint8_t **pointer,
                              uint32_t *length);
int32_t kiv_query_recv_table(const kiv_recv_table_item *table, uint8_t count, uint16_t *seq, uint8_t **pointer,
                             uint32_t *length);
int32_t get_packet_from_cache(kiv_channel_ctx *channel, uint16_t seq, uint8_t **packet, uint32_t *length);
int32_t clean_cache_table(kiv_channel_ctx *channel);
int32_t reset_lost_table(kiv_channel_ctx *channel, uint16_t seq);
int32_t is_lost_packet(kiv_channel_ctx *channel, uint16_t seq);

// Fills a data-family header for the channel's peer.
void kiv_fill_data_header(kiv_channel_ctx *channel, uint8_t *packet, uint16_t type, uint16_t seq, uint32_t payloadLen);

#endif  // KIV_TRANSFER_H

// The channel API: create a channel for a transfer type, bind it to a local channel id, connect
// it to a peer's channel or accept a peer's connection on it, write and read whole messages,
// close it and destroy it. Every call runs on the caller's thread and blocks it.
#ifndef KIV_CHANNEL_H
#define KIV_CHANNEL_H

#include <cstdint>

#include "kiv/internal/kiv_packet.h"
#include "kiv/kiv_queue.h"

// Writes and reads of this many bytes or more are refused.
#define KIV_CHANNEL_MAX_LENGTH 0x4000000u

int32_t kiv_create_channel(kiv_channel_handle_t *handle, kiv_trans_t type);
int32_t kiv_bind_channel(kiv_channel_handle_t handle, uint16_t id);
int32_t kiv_try_bind_channel(kiv_channel_handle_t handle, uint16_t id);
int32_t kiv_connect_channel(kiv_channel_handle_t handle, kiv_device_t peerType, uint8_t peerIndex, uint16_t peerId);
int32_t kiv_accept_channel(kiv_channel_handle_t handle, kiv_channel_handle_t *out);
// Bytes sent, or a negative code.
int32_t kiv_write_channel(kiv_channel_handle_t handle, const uint8_t *data, uint32_t length);
// Bytes received, or a negative code.
int32_t kiv_read_channel(kiv_channel_handle_t handle, uint8_t *buffer, uint32_t capacity);
int32_t kiv_close_channel(kiv_channel_handle_t handle);
// Gives back every packet and buffer the channel still holds.
int32_t kiv_destroy_channel(kiv_channel_handle_t handle);
int32_t map_trans_result_to_kiv_err(uint32_t result);

#endif  // KIV_CHANNEL_H

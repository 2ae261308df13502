/*
 * Limits the rate of outgoing data with a token bucket per controller, one token per byte.
 * kiv_flow_ctrl_send_data hands pieces straight to the send callback while tokens last and queues
 * the rest in a ring. A thread, or a caller stepping it by hand, runs kiv_flow_ctrl_thread_pass,
 * which refills the bucket, drains the ring and works out the rates. The registry in the current
 * stack lists the controllers that a pass visits. Locks are taken in the order registry,
 * state_mutex, buffer_mutex; the helpers that take no lock expect the caller to hold the ones they
 * need.
 */
#include "kiv/internal/kiv_flow.h"

#include <algorithm>
#include <cstring>

#include "kiv/internal/kiv_stack.h"

#define TAG "KIV_BUFFER:"

namespace {

// The registry belongs to the stack of the calling thread, so a controller has to be set up,
// stepped and removed under the same stack.
kiv_flow_registry &Registry() { return kiv_stack_current()->flow; }

// The most tokens the bucket can hold at the present limit.
uint32_t BucketCap(const kiv_flow_controller *fc) {
    // One tick's share of the limit times the burst factor: 1,000,000 bytes a second at frequency
    // 10 and factor 1.2 give 120,000. A result of 0 or less becomes 0, since converting a negative
    // float to unsigned is undefined.
    float perTick = static_cast<float>(static_cast<int32_t>(fc->bandwidth_limit)) / fc->frequency;
    float cap = fc->burst_factor * perTick;
    return cap > 0.0f ? static_cast<uint32_t>(cap) : 0u;
}

// The indexes are expected to run on freely rather than wrap at the ring size; unsigned
// subtraction then stays right when they overflow. A write index of 5 and a read index of
// 4294967294 give 7.
uint32_t RingHeld(const kiv_flow_controller *fc) { return fc->ring.write_index - fc->ring.read_index; }

// The most tokens the bucket keeps while data waits: a tick and one piece, so that what the
// front block could not use is not thrown away and every piece is paid for in full in the end.
uint64_t WaitingCap(const kiv_flow_controller *fc) {
    // With a limit of 100,000, frequency 10, factor 1.2 and pieces of 57,000, BucketCap is 12,000
    // and could never pay for a piece. Here the cap is 10,000 + 57,000 = 67,000, so six refills
    // from empty reach 60,000 and one piece goes out.
    float perTick = static_cast<float>(static_cast<int32_t>(fc->bandwidth_limit)) / fc->frequency;
    uint32_t add = perTick > 0.0f ? static_cast<uint32_t>(perTick) : 0u;
    uint64_t cap = BucketCap(fc);
    if (add == 0) return cap;
    return std::max<uint64_t>(cap, static_cast<uint64_t>(add) + fc->max_send_size);
}

void *FlowThread(void *arg) {
    (void)arg;
    kiv_flow_registry &reg = Registry();
    while (reg.task_run.load(std::memory_order_acquire) == 1) {
        // Ten sleeps of 10 ms make one pass about every 100 ms, while between passes a stop
        // request is noticed after a single sleep.
        uint32_t step = reg.work_step++;
        if (step % 10 == 0) {
            kiv_flow_ctrl_thread_pass();
        }
        kiv_osal_msleep(10);
    }
    return nullptr;
}

}  // namespace

void kiv_flow_ctrl_thread_pass(void) {
    kiv_flow_registry &reg = Registry();
    for (uint32_t i = 0; i < KIV_FLOW_CTRL_MAX; ++i) {
        // Taken anew for each slot and held while the controller is worked on, so
        // kiv_flow_ctrl_handler_deinit cannot take it away in the middle, yet can get in between
        // two slots.
        int32_t ret = kiv_osal_mutex_lock(reg.mutex);
        if (ret != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "lock mutex error: %d.", ret);
            continue;
        }
        kiv_flow_controller *fc = reg.list[i];
        if (fc != nullptr) {
            // Passes per tick, given about ten passes a second: frequency 10 gives 1, frequency 2
            // gives 5. Above 10 the division truncates to 0, and the test for 0 comes first to
            // avoid a modulo by zero.
            uint32_t period = static_cast<uint32_t>(10.0f / fc->frequency);
            if (period == 0 || reg.process_step % period == 0) {
                if (kiv_osal_mutex_lock(fc->state_mutex) != KIV_RET_SUCCESS) {
                    KIV_LOG_E(TAG, "mutex lock error");
                } else {
                    // The refill comes first so that waiting data can use it in this same pass,
                    // and the rates come last so that they count what the drain has just sent.
                    if ((ret = kiv_flow_ctrl_flush_token(fc)) != KIV_RET_SUCCESS) {
                        KIV_LOG_E(TAG, "flush token of flow controller error: %d.", ret);
                    }
                    if ((ret = kiv_flow_ctrl_clear_buffer(fc)) != KIV_RET_SUCCESS) {
                        KIV_LOG_E(TAG, "clear buffer of flow controller error: %d.", ret);
                    }
                    if ((ret = kiv_flow_ctrl_cal_real_bandwidth(fc)) != KIV_RET_SUCCESS) {
                        KIV_LOG_E(TAG, "calculate realtime bandwidth in flow controller error: %d.", ret);
                    }
                    if (kiv_osal_mutex_unlock(fc->state_mutex) != KIV_RET_SUCCESS) {
                        KIV_LOG_E(TAG, "mutex unlock error");
                    }
                }
            }
        }
        if ((ret = kiv_osal_mutex_unlock(reg.mutex)) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "unlock mutex error: %d.", ret);
        }
    }
    reg.process_step++;
}

int32_t kiv_flow_ctrl_handler_init(kiv_flow_controller *fc, kiv_flow_ctrl_config config) {
    kiv_flow_registry &reg = Registry();
    if (reg.mutex == 0) {
        int32_t ret = kiv_osal_mutex_create(&reg.mutex);
        if (ret != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "create mutex error: %d.", ret);
            return ret;
        }
    }
    if (fc == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    // Zeroed handles mark what has not been created yet; the clean-up below and the state_mutex
    // checks in the other calls rely on that. The bucket starts empty, so data sent before the
    // first refill goes to the ring.
    memset(fc, 0, sizeof(*fc));
    int32_t result = KIV_RET_SUCCESS;
    bool registered = false;
    fc->storage = static_cast<uint8_t *>(kiv_osal_malloc(config.buffer_size));
    if (fc->storage == nullptr) {
        KIV_LOG_E(TAG, "flow controller buffer malloc error.");
        result = KIV_RET_FAILED;
    }
    if (result == KIV_RET_SUCCESS) {
        fc->frequency = config.frequency;
        fc->burst_factor = config.burst_factor;
        fc->bandwidth_limit = config.bandwidth_limit;
        fc->send_cb = config.send_cb;
        // Must be from 1 to 65535: pieces are cut as uint16_t, and a size of 0 would keep the send
        // loops from advancing.
        fc->max_send_size = config.max_send_size;
        int32_t ret = kiv_ringbuffer_init(&fc->ring, fc->storage, config.buffer_size);
        if (ret != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "init buffer error: %d.", ret);
            result = KIV_RET_FAILED;
        }
    }
    if (result == KIV_RET_SUCCESS && (kiv_osal_mutex_create(&fc->buffer_mutex) != KIV_RET_SUCCESS ||
                                      kiv_osal_mutex_create(&fc->state_mutex) != KIV_RET_SUCCESS)) {
        KIV_LOG_E(TAG, "mutex create error");
        result = KIV_RET_FAILED;
    }
    if (result == KIV_RET_SUCCESS) {
        int32_t ret = kiv_osal_mutex_lock(reg.mutex);
        if (ret != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "lock mutex error: %d.", ret);
            result = ret;
        } else {
            for (kiv_flow_controller *&slot : reg.list) {
                if (slot == nullptr) {
                    slot = fc;
                    registered = true;
                    break;
                }
            }
            if ((ret = kiv_osal_mutex_unlock(reg.mutex)) != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "unlock mutex error: %d.", ret);
            }
            if (!registered) {
                KIV_LOG_E(TAG, "count of flow controllers reach limit.");
                result = KIV_RET_FAILED;
            }
        }
    }
    // The thread runs only while a controller is registered, so a failed set-up leaves none.
    if (result == KIV_RET_SUCCESS && reg.task == 0 && !reg.manual_steps) {
        reg.task_run.store(1, std::memory_order_release);
        if (kiv_osal_task_create("trans layer task", FlowThread, nullptr, 4096, &reg.task) != KIV_RET_SUCCESS) {
            reg.task_run.store(0);
            reg.task = 0;
        }
    }
    if (result != KIV_RET_SUCCESS) {
        if (!registered) {
            // Not in the registry: release the parts without the registry step.
            if (fc->storage != nullptr) {
                kiv_osal_free(fc->storage);
            }
            if (fc->buffer_mutex != 0) {
                kiv_osal_mutex_destroy(fc->buffer_mutex);
            }
            if (fc->state_mutex != 0) {
                kiv_osal_mutex_destroy(fc->state_mutex);
            }
            memset(fc, 0, sizeof(*fc));
        } else if (kiv_flow_ctrl_handler_deinit(fc) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "flow controllers handler deinit error.");
        }
    }
    return result;
}

// Unlinks the controller, stops the thread if it was the last, and then frees the parts.
// state_mutex is not taken, so sending on this controller must have ended before the call.
int32_t kiv_flow_ctrl_handler_deinit(kiv_flow_controller *fc) {
    kiv_flow_registry &reg = Registry();
    if (fc == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    // Out of the registry first, so that the thread no longer reaches it.
    bool found = false;
    if (reg.mutex != 0) {
        int32_t ret = kiv_osal_mutex_lock(reg.mutex);
        if (ret != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "lock mutex error: %d.", ret);
            // Nothing has been released yet, so the controller stays registered and usable.
            return ret;
        }
        for (kiv_flow_controller *&slot : reg.list) {
            if (slot == fc) {
                slot = nullptr;
                found = true;
            }
        }
        if ((ret = kiv_osal_mutex_unlock(reg.mutex)) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "unlock mutex error: %d.", ret);
            return ret;
        }
    }
    bool anyLeft = false;
    for (kiv_flow_controller *slot : reg.list) {
        anyLeft = anyLeft || slot != nullptr;
    }
    if (!anyLeft && reg.task != 0) {
        reg.task_run.store(0, std::memory_order_release);
        if (kiv_osal_task_destroy(reg.task) == KIV_RET_SUCCESS) {
            reg.task = 0;
        }
    }
    int32_t result = KIV_RET_SUCCESS;
    if (fc->storage != nullptr) {
        kiv_osal_free(fc->storage);
    }
    if (kiv_ringbuffer_deinit(&fc->ring) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "deinit buffer error: %d.", KIV_RET_FAILED);
        result = KIV_RET_FAILED;
    }
    if ((fc->buffer_mutex != 0 && kiv_osal_mutex_destroy(fc->buffer_mutex) != KIV_RET_SUCCESS) ||
        (fc->state_mutex != 0 && kiv_osal_mutex_destroy(fc->state_mutex) != KIV_RET_SUCCESS)) {
        KIV_LOG_E(TAG, "mutex destroy error");
        result = KIV_RET_FAILED;
    }
    // Clears the mutex handles, so kiv_flow_ctrl_send_data and the limit and state calls refuse
    // this controller from here on.
    memset(fc, 0, sizeof(*fc));
    // Even a controller that was not registered has its parts freed above; the failure only
    // reports that it was not in the list.
    if (!found) {
        UlkaLogger_Log(KIV_LOG_MODULE, ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR, "[Error]-[%s:%d]%s", __FUNCTION__,
                       __LINE__, "flow controller handler is not been found.");
        return KIV_RET_FAILED;
    }
    return result;
}

int32_t kiv_flow_ctrl_try_consume_token(kiv_flow_controller *fc, uint32_t n, uint8_t *ok) {
    if (fc == nullptr || ok == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    // All or nothing: with 43,000 tokens a piece of 57,000 is normally refused and the tokens stay
    // as they are. The caller holds state_mutex, which guards them.
    if (fc->tokens >= n) {
        fc->tokens -= n;
        *ok = 1;
        return KIV_RET_SUCCESS;
    }
    // A piece larger than the bucket can ever hold leaves once the bucket is full (with a
    // limit above 0 the waiting bucket holds any piece, so it is paid for in full).
    uint64_t cap = WaitingCap(fc);
    if (n > cap && cap > 0 && fc->tokens >= cap) {
        fc->tokens = 0;
        *ok = 1;
        return KIV_RET_SUCCESS;
    }
    *ok = 0;
    return KIV_RET_SUCCESS;
}

// Stores one block, a 4-byte length followed by the data, or nothing when it does not fit: 1,000
// bytes need 1,004 free. On success put counts the length field too. The caller must hold
// buffer_mutex.
int32_t kiv_flow_ctrl_try_put_data_to_buffer(kiv_flow_controller *fc, const uint8_t *data, uint32_t length,
                                             uint32_t *put, uint8_t where) {
    if (fc == nullptr) {
        KIV_LOG_E(TAG, "input pointer flowController is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (data == nullptr) {
        KIV_LOG_E(TAG, "input pointer data is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (put == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    *put = 0;
    uint32_t unused = 0;
    int32_t ret = kiv_ringbuffer_get_unused_size(&fc->ring, &unused);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "get unused size of buffer error: %d.", ret);
        return ret;
    }
    // Added in 64 bits, as a length close to the 32-bit maximum would wrap and seem to fit.
    if (static_cast<uint64_t>(length) + 4 > unused) {
        return KIV_RET_FAILED;
    }
    // Length and data are joined first so that a single put keeps them adjacent and in order, at
    // either end of the ring.
    uint8_t *block = static_cast<uint8_t *>(kiv_osal_malloc(length + 4));
    if (block == nullptr) {
        KIV_LOG_E(TAG, "data block malloc error.");
        return KIV_RET_FAILED;
    }
    memcpy(block, &length, 4);  // host byte order: the ring never leaves this process
    memcpy(block + 4, data, length);
    ret = where == 1 ? kiv_ringbuffer_put_to_back(&fc->ring, block, length + 4, put)
                     : kiv_ringbuffer_put_to_front(&fc->ring, block, length + 4, put);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "put data to back of buffer error: %d.", ret);
    } else if (*put != length + 4) {
        KIV_LOG_E(TAG, "put buffer error, size of data to be put is %d, real put size is %d.", length + 4, *put);
    }
    kiv_osal_free(block);
    return ret;
}

// Success means that the data was sent or queued. After a failure the first pieces may already be
// out, so sending the whole again can repeat bytes. The callback runs while both mutexes are held.
int32_t kiv_flow_ctrl_send_data(kiv_flow_controller *fc, const uint8_t *data, uint32_t length) {
    if (fc == nullptr || fc->state_mutex == 0) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (data == nullptr) {
        KIV_LOG_E(TAG, "pointer to data to be sent is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (kiv_osal_mutex_lock(fc->state_mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "mutex lock error");
        return KIV_RET_FAILED;
    }
    fc->offered_bytes += length;
    int32_t result = KIV_RET_SUCCESS;
    if (kiv_osal_mutex_lock(fc->buffer_mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "mutex lock error");
        result = KIV_RET_FAILED;
    } else {
        uint32_t remaining = length;
        uint32_t position = 0;
        while (remaining != 0) {
            uint16_t piece = static_cast<uint16_t>(remaining < fc->max_send_size ? remaining : fc->max_send_size);
            uint8_t ok = 0;
            // Data that waits keeps its place: nothing overtakes the ring.
            if (RingHeld(fc) == 0) {
                kiv_flow_ctrl_try_consume_token(fc, piece, &ok);
            }
            if (!ok) {
                fc->busy = 1;
                uint32_t put = 0;
                // The whole remainder becomes one block, which may exceed max_send_size;
                // kiv_flow_ctrl_clear_buffer cuts it into pieces again.
                int32_t ret = kiv_flow_ctrl_try_put_data_to_buffer(fc, data + position, remaining, &put, 1);
                if (ret != KIV_RET_SUCCESS) {
                    result = ret;
                }
                break;
            }
            fc->busy = 0;
            uint16_t sent = 0;
            int32_t ret = fc->send_cb(data + position, piece, &sent);
            if (ret != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "send hook function execute error: %d.", ret);
                result = ret;
            }
            if (sent != piece) {
                KIV_LOG_E(TAG, "send data from hook function error, size of data to be sent is %d, real send size is %d.",
                          piece, sent);
                result = KIV_RET_FAILED;
                if (sent == 0) {
                    break;  // no progress: the rest would spin
                }
            }
            // After a short send the loop goes on from the first byte not taken: 50,000 of 57,000
            // moves position by 50,000. The tokens were charged for the full piece and are not
            // returned.
            fc->sent_bytes += sent;
            position += sent;
            remaining -= sent;
        }
        if (kiv_osal_mutex_unlock(fc->buffer_mutex) != KIV_RET_SUCCESS) {
            KIV_LOG_E(TAG, "mutex unlock error");
            result = KIV_RET_FAILED;
        }
    }
    if (kiv_osal_mutex_unlock(fc->state_mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "mutex unlock error");
        result = KIV_RET_FAILED;
    }
    return result;
}

int32_t kiv_flow_ctrl_flush_token(kiv_flow_controller *fc) {
    if (fc == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    float perTick = static_cast<float>(static_cast<int32_t>(fc->bandwidth_limit)) / fc->frequency;
    uint32_t add = perTick > 0.0f ? static_cast<uint32_t>(perTick) : 0u;
    // Capped at 1.2 ticks while 57 KB packets wait, the bucket would throw away part of every
    // other refill (0.86 of a 1 MB/s limit); idle, it holds its burst and no more.
    uint64_t cap = RingHeld(fc) != 0 ? WaitingCap(fc) : BucketCap(fc);
    // The sum is made in 64 bits so it cannot wrap before the cap is applied. Once the ring is
    // empty the lower cap also trims savings: with a BucketCap of 120,000, a bucket of 150,000
    // falls to 120,000.
    uint64_t tokens = static_cast<uint64_t>(fc->tokens) + add;
    fc->tokens = static_cast<uint32_t>(tokens > cap ? cap : tokens);
    return KIV_RET_SUCCESS;
}

// Sends queued blocks from the front until the ring is empty or the tokens run out. Needs
// state_mutex held by the caller for the tokens and takes buffer_mutex itself, so new data cannot
// slip in between taking a block and putting its rest back.
int32_t kiv_flow_ctrl_clear_buffer(kiv_flow_controller *fc) {
    if (fc == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (kiv_osal_mutex_lock(fc->buffer_mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "mutex lock error");
        return KIV_RET_FAILED;
    }
    int32_t result = KIV_RET_SUCCESS;
    if (RingHeld(fc) == 0) {
        fc->busy = 0;
    }
    while (RingHeld(fc) != 0) {
        uint32_t length = 0;
        uint32_t taken = 0;
        kiv_ringbuffer_get_from_front(&fc->ring, reinterpret_cast<uint8_t *>(&length), 4, &taken);
        if (taken != 4) {
            KIV_LOG_E(TAG, "get buffer error, size of data to be gotten is %d, real get size is %d.", 4, taken);
            fc->ring.read_index = fc->ring.write_index;  // the ring is no longer whole: start afresh
            break;
        }
        // The length itself has already been read, so the bytes still held must cover the data. A
        // bad length means later block borders cannot be found, hence the whole ring is dropped.
        if (length > fc->ring.size || length > RingHeld(fc)) {
            KIV_LOG_E(TAG, "size of data block in buffer error, size is %d.", length);
            fc->ring.read_index = fc->ring.write_index;
            break;
        }
        uint8_t *block = static_cast<uint8_t *>(kiv_osal_malloc(length + 4));
        if (block == nullptr) {
            KIV_LOG_E(TAG, "data block in buffer malloc error.");
            // The length goes back, so the ring stays whole for the next pass.
            fc->ring.read_index -= 4;
            result = KIV_RET_FAILED;
            break;
        }
        kiv_ringbuffer_get_from_front(&fc->ring, block + 4, length, &taken);
        uint32_t sent = 0;
        uint32_t remaining = length;
        bool unfinished = false;
        while (remaining != 0) {
            // For a block of 150,000 with 100,000 tokens and pieces of 57,000, the first piece
            // goes out and 43,000 tokens are too few for the second. The remaining 93,000 go back
            // to the front; after a refill of 100,000 they leave as 57,000 and 36,000.
            uint16_t piece = static_cast<uint16_t>(remaining < fc->max_send_size ? remaining : fc->max_send_size);
            uint8_t ok = 0;
            int32_t ret = kiv_flow_ctrl_try_consume_token(fc, piece, &ok);
            if (ret != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "try to consume token error: %d.", ret);
                unfinished = true;
                break;
            }
            if (!ok) {
                fc->busy = 1;
                unfinished = true;
                break;
            }
            fc->busy = 0;
            uint16_t out = 0;
            ret = fc->send_cb(block + 4 + sent, piece, &out);
            if (ret != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "send hook function execute error: %d.", ret);
            }
            if (out != piece) {
                KIV_LOG_E(TAG, "send data from hook function error, size of data to be sent is %d, real send size is %d.",
                          piece, out);
                if (out == 0) {
                    // Unlike in kiv_flow_ctrl_send_data there is no sender waiting for a result
                    // here, so the piece is dropped, though it still counts in sent_bytes.
                    out = piece;  // a link that takes nothing would hold the ring for ever
                }
            }
            fc->sent_bytes += out;
            sent += out;
            remaining -= out;
        }
        if (unfinished) {
            uint32_t put = 0;
            // Room is certain: taking the block freed length + 4 bytes, the rest with its new
            // length field needs no more, and buffer_mutex is still held. Putting it at the front
            // keeps the order.
            int32_t ret = kiv_flow_ctrl_try_put_data_to_buffer(fc, block + 4 + sent, remaining, &put, 0);
            if (ret != KIV_RET_SUCCESS) {
                KIV_LOG_E(TAG, "put data to front of buffer error: %d.", ret);
            }
            kiv_osal_free(block);
            break;
        }
        kiv_osal_free(block);
    }
    if (kiv_osal_mutex_unlock(fc->buffer_mutex) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "mutex unlock error");
        result = KIV_RET_FAILED;
    }
    return result;
}

int32_t kiv_flow_ctrl_cal_real_bandwidth(kiv_flow_controller *fc) {
    if (fc == nullptr) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    // Bytes of one tick times ticks per second: 57,000 bytes at frequency 10 give 570,000 a
    // second. The counters restart here, so this must run once per tick, with state_mutex held.
    fc->offered_rate = static_cast<uint32_t>(static_cast<float>(fc->offered_bytes) * fc->frequency);
    fc->offered_bytes = 0;
    fc->sent_rate = static_cast<uint32_t>(static_cast<float>(fc->sent_bytes) * fc->frequency);
    fc->sent_bytes = 0;
    return KIV_RET_SUCCESS;
}

int32_t kiv_flow_ctrl_set_bandwidth_limit(kiv_flow_controller *fc, uint32_t limit) {
    if (fc == nullptr || fc->state_mutex == 0) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    int32_t ret = kiv_osal_mutex_lock(fc->state_mutex);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "lock mutex error: %d.", ret);
        return ret;
    }
    // Tokens already in the bucket stay until the next refill applies the new cap.
    fc->bandwidth_limit = limit;
    if ((ret = kiv_osal_mutex_unlock(fc->state_mutex)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "unlock mutex error: %d.", ret);
        return ret;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_flow_ctrl_get_state(kiv_flow_controller *fc, kiv_flow_ctrl_state *state) {
    if (fc == nullptr) {
        KIV_LOG_E(TAG, "input pointer flowController is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (fc->state_mutex == 0) {
        KIV_LOG_E(TAG, "input pointer is null.");
        return KIV_RET_PARAM_ERR;
    }
    if (state == nullptr) {
        KIV_LOG_E(TAG, "input pointer state is null.");
        return KIV_RET_PARAM_ERR;
    }
    int32_t ret = kiv_osal_mutex_lock(fc->state_mutex);
    if (ret != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "lock mutex error: %d.", ret);
        return ret;
    }
    // Copied under the lock, so that the four values belong to the same moment. The rates are
    // those of the last finished tick.
    state->bandwidth_limit = fc->bandwidth_limit;
    state->offered_rate = fc->offered_rate;
    state->sent_rate = fc->sent_rate;
    state->busy = fc->busy;
    if ((ret = kiv_osal_mutex_unlock(fc->state_mutex)) != KIV_RET_SUCCESS) {
        KIV_LOG_E(TAG, "unlock mutex error: %d.", ret);
        return ret;
    }
    return KIV_RET_SUCCESS;
}

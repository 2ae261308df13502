/*
 * Implements the channel calls an application makes, from create to destroy. They check the handle
 * and run on the channel's own stack; busy bits keep two threads from doing the same operation on
 * one channel at once. Bind, connect, accept and close are posted as numbered requests to the
 * trans layer's main thread, and the caller waits for the matching answer before it reads
 * trans_result. Reads and writes call the transfer routines directly instead. A channel must be
 * bound before it can accept; connect binds an idle one itself.
 */
#include "kiv/internal/kiv_channel.h"

#include <cstring>
#include <new>

#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/internal/kiv_transfer.h"

#define ALOG_E(fmt, ...) KIV_LOG_E(KIV_API_TAG, fmt, ##__VA_ARGS__)
#define ALOG_I(fmt, ...) KIV_LOG_I(KIV_API_TAG, fmt, ##__VA_ARGS__)

// A bind waits 3 times 200 ms, about 600 ms in all, and logs each wait that times out.
#define KIV_BIND_WAITS 3u
#define KIV_BIND_WAIT_MS 200u
#define KIV_CONNECT_WAIT_MS 3000u
#define KIV_CLOSE_FIRST_WAIT_MS 200u
#define KIV_CLOSE_END_WAIT_MS 3000u
// Connect and accept pick ids from the counter; they give up after a full turn of it, or when
// the trans layer has let this many bind attempts go unanswered.
#define KIV_BIND_TRY_LIMIT 65536u
#define KIV_BIND_TIMEOUT_LIMIT 3u
// A record whose registration was never answered is only freed once its removal is.
#define KIV_REMOVE_SURE_WAIT_MS 2000u

// CLOSED, CLOSING and CLOSE_STARTED are not mapped and would be logged and turned into FAILED, so
// kiv_close_channel sorts out the first answer of a close itself.
int32_t map_trans_result_to_kiv_err(uint32_t result) {
    switch (result) {
    case KIV_TRANS_RESULT_OK:
        return KIV_RET_SUCCESS;
    case KIV_TRANS_RESULT_ID_TAKEN:
        return KIV_RET_OCCUPIED;
    case KIV_TRANS_RESULT_ALREADY_BOUND:
        return KIV_RET_ALREADY_BOUND;
    case KIV_TRANS_RESULT_CONNECT_REFUSED:
    case KIV_TRANS_RESULT_ACCEPT_REFUSED:
    case KIV_TRANS_RESULT_CLOSE_REFUSED:
        return KIV_RET_STATE_ERR;
    case KIV_TRANS_RESULT_RESET:
        return KIV_RET_CONN_RESET;
    case KIV_TRANS_RESULT_CONNECT_FAILED:
    case KIV_TRANS_RESULT_LINK_LOST:
    case KIV_TRANS_RESULT_CLOSE_FAILED:
        return KIV_RET_FAILED;
    default:
        ALOG_E("%s should not be in here?????", __FUNCTION__);
        return KIV_RET_FAILED;
    }
}

// The magic is set at the end of a create and cleared by free_channel, so a half-built record is
// refused. The check reads the record itself, so a handle may not be used once its destroy has
// succeeded.
static kiv_channel_ctx *valid(kiv_channel_handle_t handle) {
    kiv_channel_ctx *ch = (kiv_channel_ctx *)handle;
    if (ch == nullptr || ch->magic != KIV_CHANNEL_MAGIC) return nullptr;
    return ch;
}

// Tests and sets the bit under one lock, so one of two racing callers gets it. Each operation has
// its own bit: a read and a write may overlap, two reads may not. A caller that got true must call
// drop_busy on every way out.
static bool take_busy(kiv_channel_ctx *ch, uint8_t bit, const char *what, const char *fn) {
    kiv_osal_mutex_lock(ch->api_mutex);
    bool busy = (ch->busy_ops & bit) != 0;
    if (!busy) ch->busy_ops |= bit;
    kiv_osal_mutex_unlock(ch->api_mutex);
    if (busy) ALOG_E("%s failed: other thread is %s the same chl_handle", fn, what);
    return !busy;
}

static void drop_busy(kiv_channel_ctx *ch, uint8_t bit) {
    kiv_osal_mutex_lock(ch->api_mutex);
    ch->busy_ops &= (uint8_t)~bit;
    kiv_osal_mutex_unlock(ch->api_mutex);
}

// Whether the trans layer that would answer this channel is running.
static bool trans_alive(kiv_channel_ctx *ch) {
    kiv_channel_rec *rec = kiv_rec(ch);
    kiv_trans_layer_state *t = &rec->stack->trans;
    // The generation goes up at every init of the layer, so a channel registered in generation 1
    // counts as orphaned after a restart to 2, even though a main thread is running. The answer is
    // a snapshot: the layer may stop right after it.
    return t->msgq.load() != 0 && t->main_task_state.load() == KIV_STATE_RUN && rec->generation == t->generation;
}

// Works on a half-built channel too, as handles not yet made are 0 and are passed over. The record
// must be out of the trans layer's list first, or the main thread could reach freed memory.
static void free_channel(kiv_channel_ctx *ch) {
    // The queues are emptied before they are destroyed, because their messages can carry pool
    // buffers that would otherwise stay in use.
    if (ch->recv_msgq != 0) kiv_clear_msgq(ch->recv_msgq);
    if (ch->send_msgq != 0) kiv_clear_msgq(ch->send_msgq);
    clean_cache_table(ch);
    if (ch->close_mutex != 0) kiv_osal_mutex_destroy(ch->close_mutex);
    if (ch->api_mutex != 0) kiv_osal_mutex_destroy(ch->api_mutex);
    if (ch->sema != 0) kiv_osal_sema_destroy(ch->sema);
    if (ch->send_msgq != 0) kiv_osal_msgq_destroy(ch->send_msgq);
    if (ch->recv_msgq != 0) kiv_osal_msgq_destroy(ch->recv_msgq);
    if (ch->left_data != nullptr) kiv_osal_free(ch->left_data);
    ch->magic = 0;
    kiv_channel_rec *rec = kiv_rec(ch);
    rec->~kiv_channel_rec();
    kiv_osal_free(rec);
}

int32_t kiv_create_channel(kiv_channel_handle_t *handle, kiv_trans_t type) {
    if ((type != KIV_TRANS_RELIABLE && type != KIV_TRANS_UNRELIABLE) || handle == nullptr) return KIV_RET_PARAM_ERR;
    void *block = kiv_osal_malloc(sizeof(kiv_channel_rec));
    if (block == nullptr) return KIV_RET_NO_MEMORY;
    memset(block, 0, sizeof(kiv_channel_rec));
    kiv_channel_rec *rec = new (block) kiv_channel_rec();
    kiv_channel_ctx *ch = &rec->ctx;
    rec->stack = kiv_stack_current();
    int32_t ret = kiv_osal_msgq_create(KIV_CHANNEL_SND_MSGQ_NAME, KIV_CHANNEL_MSGQ_SIZE, &ch->send_msgq);
    if (ret == 0) ret = kiv_osal_msgq_create(KIV_CHANNEL_RCV_MSGQ_NAME, KIV_CHANNEL_MSGQ_SIZE, &ch->recv_msgq);
    if (ret == 0) ret = kiv_osal_sema_create(&ch->sema, 0);
    if (ret == 0) ret = kiv_osal_mutex_create(&ch->close_mutex);
    if (ret == 0) ret = kiv_osal_mutex_create(&ch->api_mutex);
    if (ret != 0) {
        free_channel(ch);
        return ret;
    }
    ch->trans_type = type;
    ch->version = KIV_VERSION_CURRENT;
    rec->generation = rec->stack->trans.generation;
    ret = add_trans_channel_node(ch);
    if (ret != 0) {
        ALOG_E("%s add channel node to translayer failed:%d", __FUNCTION__, ret);
        if (ret == KIV_RET_TIMEOUT || ret == KIV_RET_OCCUPIED) {
            // The request may still be carried out: only a confirmed removal frees the record.
            int32_t removed = kiv_trans_remove_channel_sure(ch, KIV_REMOVE_SURE_WAIT_MS);
            // Success and INVALID_HANDLE both go on to free the record. After any other answer the
            // main thread may still hold its address, so the memory is kept and the caller gets
            // the first error without a handle.
            if (removed != 0 && removed != KIV_RET_INVALID_HANDLE) {
                ALOG_E("%s channel left registered:%d", __FUNCTION__, removed);
                return ret;
            }
        }
        free_channel(ch);
        return ret;
    }
    ch->magic = KIV_CHANNEL_MAGIC;
    *handle = ch;
    return 0;
}

// Makes one attempt without claiming a busy bit: kiv_bind_channel and kiv_connect_channel hold
// theirs already, and kiv_accept_channel passes a new channel that its caller has not seen yet.
int32_t kiv_try_bind_channel(kiv_channel_handle_t handle, uint16_t id) {
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr) return KIV_RET_PARAM_ERR;
    KivStackScope scope(kiv_rec(ch)->stack);
    // Filled in before the post, since the main thread may read it as soon as the request is
    // queued.
    kiv_rec(ch)->bind_req_id = id;
    uint32_t req = 0;
    int32_t ret = kiv_trans_post_request(ch, KIV_TRANS_MSG_BIND, &req);
    if (ret != 0) return ret;
    for (uint32_t left = KIV_BIND_WAITS; left > 0; left--) {
        ret = kiv_trans_wait_answer(ch, req, 1, KIV_BIND_WAIT_MS);
        if (ret == 0) break;
        if (ret != KIV_RET_TIMEOUT) {
            ALOG_E("%s sema wait failed:%d", __FUNCTION__, ret);
            return ret;
        }
        ALOG_I("%s retry cnt:%d", __FUNCTION__, left - 1);
    }
    // A timeout leaves the outcome open: the request has been posted and may still be carried out.
    if (ret != 0) return KIV_RET_TIMEOUT;
    uint32_t result = kiv_load(&ch->trans_result);
    if (result != 0) {
        ALOG_E("%s bind failed:%d, channel id:%d, channel state: %d", __FUNCTION__, result, id, kiv_load(&ch->state));
    }
    return map_trans_result_to_kiv_err(result);
}

int32_t kiv_bind_channel(kiv_channel_handle_t handle, uint16_t id) {
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr) return KIV_RET_PARAM_ERR;
    KivStackScope scope(kiv_rec(ch)->stack);
    if (!take_busy(ch, KIV_BUSY_BINDING, "binding", __FUNCTION__)) return KIV_RET_OCCUPIED;
    int32_t ret = kiv_try_bind_channel(ch, id);
    if (ret != 0) {
        ALOG_E("%s failed: %d", __FUNCTION__, ret);
    } else if (kiv_load(&ch->state) != KIV_CHL_STATE_BOUND) {
        ALOG_E("%s should not be in here, channel state:%d", __FUNCTION__, kiv_load(&ch->state));
        ret = KIV_RET_FAILED;
    }
    drop_busy(ch, KIV_BUSY_BINDING);
    return ret;
}

static uint16_t next_channel_id(void) {
    std::atomic<uint16_t> &counter = kiv_stack_current()->channel_id;
    // fetch_add gives concurrent callers different values and wraps at 16 bits. From a counter at
    // 0xFFFF the loop drops 0xFFFF, then 0, and the answer is 1.
    uint16_t id = counter.fetch_add(1);
    // 0 is the counter's untouched value (ids start at 1) and 0xFFFF names no channel.
    while (id == 0 || id == 0xFFFF) id = counter.fetch_add(1);
    return id;
}

// Binds the channel with the next free id of the counter.
static int32_t bind_next_free(kiv_channel_ctx *ch, const char *fn, bool logTry) {
    uint32_t timeouts = 0;
    // 65,536 tries cover the 65,534 usable ids at least once, as long as no other caller draws
    // from the counter meanwhile. OCCUPIED is also the answer when the tries run out.
    for (uint32_t i = 0; i < KIV_BIND_TRY_LIMIT; i++) {
        uint16_t id = next_channel_id();
        int32_t ret = kiv_try_bind_channel(ch, id);
        if (logTry) ALOG_I("%s try bind out channel:%d", fn, id);
        if (ret == KIV_RET_OCCUPIED) {
            ALOG_I("%s channel:%d has been occupied", fn, id);
            continue;
        }
        if (ret == 0) {
            ALOG_I("%s bind channle %d success", fn, id);
            return 0;
        }
        if (ret == KIV_RET_FAILED) {
            ALOG_E("%s bind channel failed", fn);
            return ret;
        }
        ALOG_E("%s bind %d failed", fn, id);
        // Timeouts add up over all ids tried, not just consecutive ones. Three of them take about
        // 3 x 600 ms = 1.8 s, and then the search ends.
        if (ret == KIV_RET_TIMEOUT && ++timeouts >= KIV_BIND_TIMEOUT_LIMIT) return ret;
        if (ret == KIV_RET_NOT_READY || ret == KIV_RET_PARAM_ERR) return ret;
    }
    return KIV_RET_OCCUPIED;
}

// Binds an idle channel by itself, then asks the main thread for the handshake and waits up to 3 s
// for the answer. Nothing here undoes the bind or cancels the request when a later step fails.
int32_t kiv_connect_channel(kiv_channel_handle_t handle, kiv_device_t peerType, uint8_t peerIndex, uint16_t peerId) {
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr) return KIV_RET_PARAM_ERR;
    kiv_channel_rec *rec = kiv_rec(ch);
    KivStackScope scope(rec->stack);
    if (!take_busy(ch, KIV_BUSY_CONNECTING, "connecting", __FUNCTION__)) return KIV_RET_OCCUPIED;
    int32_t ret = 0;
    uint32_t req = 0;
    if (ch->sema == 0) {
        ret = KIV_RET_PARAM_ERR;
        goto out;
    }
    if (kiv_net_layer_check_connect_status() != 0) {
        ALOG_E("link layer connection not ready!");
        ret = KIV_RET_NOT_READY;
        goto out;
    }
    if (kiv_load(&ch->state) == KIV_CHL_STATE_IDLE) {
        ret = bind_next_free(ch, __FUNCTION__, false);
        if (ret != 0) goto out;
    }
    if (ch->bound != 1) {
        ALOG_E("%s should not run in here", __FUNCTION__);
        ret = KIV_RET_NOT_READY;
        goto out;
    }
    rec->req_peer_type = peerType;
    rec->req_peer_index = peerIndex;
    rec->req_peer_channel = peerId;
    ret = kiv_trans_post_request(ch, KIV_TRANS_MSG_CONNECT, &req);
    if (ret != 0) {
        ALOG_E("%s, send msg to trans layer failed1: %d", __FUNCTION__, ret);
        goto out;
    }
    ret = kiv_trans_wait_answer(ch, req, 1, KIV_CONNECT_WAIT_MS);
    if (ret == KIV_RET_TIMEOUT) {
        ALOG_E("%s, recv msg from translayer timeout", __FUNCTION__);
        goto out;
    }
    if (ret != 0) {
        ALOG_E("%s, recv result from translayer failed:%d", __FUNCTION__, ret);
        goto out;
    }
    {
        // The braces keep result out of scope at the label, since C++ does not allow a goto to
        // jump forward past an initialised variable. For the same reason ret and req are declared
        // before the first goto.
        uint32_t result = kiv_load(&ch->trans_result);
        ALOG_I("%s trans_result:%d", __FUNCTION__, result);
        if (result != 0) {
            ret = map_trans_result_to_kiv_err(result);
        } else if (kiv_load(&ch->state) != KIV_CHL_STATE_CONNECTED) {
            ALOG_E("%s channel state wrong:%d", __FUNCTION__, kiv_load(&ch->state));
            ret = KIV_RET_FAILED;
        } else {
            // Reads and writes would still refuse a channel that an earlier transfer aborted, and
            // a read that ended inside a message would leave its mark on the new connection, so
            // both flags start again at 0.
            rec->aborted.store(0);
            rec->recv_mid_message = 0;
        }
    }
out:
    drop_busy(ch, KIV_BUSY_CONNECTING);
    return ret;
}

// The connection gets a new channel with an id of its own, so the listener can be used for further
// accepts. The caller receives the new channel in outHandle and has to destroy it; on failure
// outHandle is left untouched.
int32_t kiv_accept_channel(kiv_channel_handle_t handle, kiv_channel_handle_t *outHandle) {
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr || outHandle == nullptr) return KIV_RET_PARAM_ERR;
    kiv_channel_rec *rec = kiv_rec(ch);
    KivStackScope scope(rec->stack);
    if (!take_busy(ch, KIV_BUSY_ACCEPTING, "accepting", __FUNCTION__)) return KIV_RET_OCCUPIED;
    int32_t ret = 0;
    uint32_t req = 0;
    kiv_channel_handle_t outH = nullptr;
    kiv_channel_ctx *out = nullptr;
    uint32_t state = kiv_load(&ch->state);
    if (kiv_net_layer_check_connect_status() != 0) {
        ALOG_E("link layer connection not ready!");
        ret = KIV_RET_NOT_READY;
        goto done;
    }
    // Tested before the general state check, which would answer NOT_READY for this state instead
    // of BUSY.
    if (state == KIV_CHL_STATE_ACCEPTING) {
        ALOG_I("%s channel has in accept", __FUNCTION__);
        ret = KIV_RET_BUSY;
        goto done;
    }
    if (state != KIV_CHL_STATE_BOUND && state != KIV_CHL_STATE_ACCEPTED) {
        ALOG_I("%s channel state %d wrong", __FUNCTION__, state);
        ret = KIV_RET_NOT_READY;
        goto done;
    }
    if (ch->sema == 0) {
        ret = KIV_RET_STATE_ERR;
        goto done;
    }
    ret = kiv_create_channel(&outH, (kiv_trans_t)ch->trans_type);
    if (ret != 0) {
        ALOG_E("%s, create out channel failed:%d", __FUNCTION__, ret);
        goto done;
    }
    out = (kiv_channel_ctx *)outH;
    ret = bind_next_free(out, __FUNCTION__, true);
    if (ret != 0) goto fail;
    rec->req_out_channel = out;
    ret = kiv_trans_post_request(ch, KIV_TRANS_MSG_ACCEPT, &req);
    if (ret != 0) {
        ALOG_E("%s, send msg to trans layer failed1: %d", __FUNCTION__, ret);
        goto fail;
    }
    // There is no time limit, as a peer may connect at any time; the wait ends when the main
    // thread answers or the wait itself fails.
    ret = kiv_trans_wait_answer(ch, req, 1, KIV_WAIT_FOREVER);
    if (ret != 0) {
        ALOG_E("%s sema wait failed:%d", __FUNCTION__, ret);
        goto fail;
    }
    {
        uint32_t result = kiv_load(&ch->trans_result);
        if (result == 0) {
            *outHandle = out;
            goto done;
        }
        ALOG_E("%s accept in trans process failed:%d", __FUNCTION__, result);
        ret = map_trans_result_to_kiv_err(result);
    }
fail:
    // The out channel is ours alone to free: its removal also takes it out of the listener.
    kiv_destroy_channel(out);
done:
    // Success, failure and the early exits meet here. The pointer is cleared while the busy bit is
    // still held, because after drop_busy another accept could already have stored its own.
    rec->req_out_channel = nullptr;
    drop_busy(ch, KIV_BUSY_ACCEPTING);
    return ret;
}

int32_t kiv_write_channel(kiv_channel_handle_t handle, const uint8_t *data, uint32_t length) {
    if (data == nullptr) return KIV_RET_PARAM_ERR;
    if (length == 0) return 0;
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr || length >= KIV_CHANNEL_MAX_LENGTH) return KIV_RET_PARAM_ERR;
    kiv_channel_rec *rec = kiv_rec(ch);
    KivStackScope scope(rec->stack);
    if (!take_busy(ch, KIV_BUSY_WRITING, "writing", __FUNCTION__)) return KIV_RET_OCCUPIED;
    int32_t ret;
    uint32_t sent = 0;
    uint32_t state = kiv_load(&ch->state);
    if (kiv_net_layer_check_connect_status() != 0) {
        ALOG_E("link layer connection not ready!");
        ret = KIV_RET_NOT_READY;
    } else if (state == KIV_CHL_STATE_DISCONNECTED || rec->aborted.load()) {
        // An aborted channel counts as closed at once, even while its state still says connected.
        ret = KIV_RET_CLOSED;
    } else if (state != KIV_CHL_STATE_CONNECTED) {
        ALOG_E("%s we can not send data because the channel status is:%d", __FUNCTION__, state);
        ret = KIV_RET_NOT_READY;
    } else if (ch->trans_type == KIV_TRANS_UNRELIABLE) {
        ret = kiv_send_data_unreliable(ch, data, length, &sent);
    } else if (ch->trans_type == KIV_TRANS_RELIABLE) {
        ret = kiv_load(&ch->version) == KIV_VERSION_LEGACY ? kiv_send_data_reliable_legacy(ch, data, length, &sent)
                                                           : kiv_send_data_reliable(ch, data, length, &sent);
    } else {
        ret = KIV_RET_PARAM_ERR;
    }
    drop_busy(ch, KIV_BUSY_WRITING);
    // The byte count is returned on success alone; after an error, bytes that had already gone out
    // are not reported.
    return ret == 0 ? (int32_t)sent : ret;
}

int32_t kiv_read_channel(kiv_channel_handle_t handle, uint8_t *buffer, uint32_t capacity) {
    if (buffer == nullptr || handle == nullptr) return KIV_RET_PARAM_ERR;
    if (capacity == 0) return 0;
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr || capacity >= KIV_CHANNEL_MAX_LENGTH) return KIV_RET_PARAM_ERR;
    kiv_channel_rec *rec = kiv_rec(ch);
    KivStackScope scope(rec->stack);
    if (!take_busy(ch, KIV_BUSY_READING, "reading", __FUNCTION__)) return KIV_RET_OCCUPIED;
    int32_t ret;
    uint32_t got = 0;
    // Unlike a write, a read does not check the link first, so the transfer routine is still
    // called on a lost link while the state says connected.
    uint32_t state = kiv_load(&ch->state);
    if (state == KIV_CHL_STATE_DISCONNECTED || rec->aborted.load()) {
        ret = KIV_RET_CLOSED;
    } else if (state != KIV_CHL_STATE_CONNECTED) {
        ALOG_E("%s we can not send data because the channel status is:%d", __FUNCTION__, state);
        ret = KIV_RET_NOT_READY;
    } else if (ch->recv_msgq == 0) {
        ret = KIV_RET_PARAM_ERR;
    } else if (ch->trans_type == KIV_TRANS_UNRELIABLE) {
        ret = kiv_recv_data_unreliable(ch, buffer, capacity, &got);
    } else if (ch->trans_type == KIV_TRANS_RELIABLE) {
        ret = kiv_load(&ch->version) == KIV_VERSION_LEGACY ? kiv_recv_data_reliable_legacy(ch, buffer, capacity, &got)
                                                           : kiv_recv_data_reliable(ch, buffer, capacity, &got);
    } else {
        ALOG_E("%s not in here", __FUNCTION__);
        ret = KIV_RET_FAILED;
    }
    drop_busy(ch, KIV_BUSY_READING);
    return ret == 0 ? (int32_t)got : ret;
}

// Claims no busy bit, so it can be called while another thread reads or writes the channel. A
// close has two answers: the first, awaited for 200 ms, says whether it started, and the second,
// awaited for 3 s, how it ended.
int32_t kiv_close_channel(kiv_channel_handle_t handle) {
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr || ch->close_mutex == 0 || ch->sema == 0) return KIV_RET_PARAM_ERR;
    KivStackScope scope(kiv_rec(ch)->stack);
    kiv_osal_mutex_lock(ch->close_mutex);
    bool running = ch->close_waiting == 1;
    if (!running) ch->close_waiting = 1;
    kiv_osal_mutex_unlock(ch->close_mutex);
    if (running) return KIV_RET_IN_CLOSING;
    uint32_t req = 0;
    int32_t ret = kiv_trans_post_request(ch, KIV_TRANS_MSG_DISCONNECT, &req);
    if (ret != 0) {
        ALOG_E("%s, send msg to trans layer failed: %d", __FUNCTION__, ret);
        return ret;
    }
    ret = kiv_trans_wait_answer(ch, req, 1, KIV_CLOSE_FIRST_WAIT_MS);
    if (ret != 0) return ret;
    uint32_t result = kiv_load(&ch->trans_result);
    // Both answers may have come by the time the first wait returns. trans_result can then hold
    // the final result, which the switch would take for an unexpected first answer, so the switch
    // is skipped.
    bool ended = kiv_rec(ch)->answer_step.load() >= 2;
    if (!ended) {
        switch (result) {
        case KIV_TRANS_RESULT_CLOSED:
            return KIV_RET_CLOSED;
        case KIV_TRANS_RESULT_CLOSE_REFUSED:
            ALOG_I("%s, channel in: %d, not in connect state", __FUNCTION__, kiv_load(&ch->state));
            return KIV_RET_NOT_CONNECTED;
        case KIV_TRANS_RESULT_CLOSE_FAILED:
            ALOG_E("%s, something error happen in disconnect process", __FUNCTION__);
            return KIV_RET_FAILED;
        case KIV_TRANS_RESULT_CLOSING:
        case KIV_TRANS_RESULT_CLOSE_STARTED:
            break;
        default:
            ALOG_E("%s should not be in here:%d", __FUNCTION__, result);
            return KIV_RET_FAILED;
        }
    }
    ret = kiv_trans_wait_answer(ch, req, 2, KIV_CLOSE_END_WAIT_MS);
    if (ret == KIV_RET_TIMEOUT) {
        ALOG_I("%s wait disconnect timeout", __FUNCTION__);
        return ret;
    }
    if (ret != 0) {
        ALOG_I("%s wait disconnect failed:%d", __FUNCTION__, ret);
        return ret;
    }
    // Emptied after the close has ended, so packets that came in during it go back to the pool as
    // well.
    kiv_clear_msgq(ch->recv_msgq);
    kiv_clear_msgq(ch->send_msgq);
    kiv_osal_mutex_lock(ch->close_mutex);
    ch->close_waiting = 0;
    kiv_osal_mutex_unlock(ch->close_mutex);
    return map_trans_result_to_kiv_err(kiv_load(&ch->trans_result));
}

// The busy bits are not consulted, so the caller must have finished its other calls on the handle
// before it destroys the channel.
int32_t kiv_destroy_channel(kiv_channel_handle_t handle) {
    kiv_channel_ctx *ch = valid(handle);
    if (ch == nullptr) return KIV_RET_PARAM_ERR;
    KivStackScope scope(kiv_rec(ch)->stack);
    bool alive = trans_alive(ch);
    int32_t ret = alive ? find_and_remove_trans_channel_node(ch) : KIV_RET_NOT_READY;
    if (ret == KIV_RET_INVALID_HANDLE && alive) {
        ALOG_I("%s channel handle invalid", __FUNCTION__);
        return ret;
    }
    // The layer is checked again because it may have stopped during the request, in which case the
    // record can still be freed. The channel is kept here when the layer still runs and gave an
    // error other than a timeout.
    if (ret != 0 && ret != KIV_RET_TIMEOUT && trans_alive(ch)) {
        ALOG_E("%s remove channel handle failed:%d", __FUNCTION__, ret);
        return ret;
    }
    // Taken out of the list under the lock the main thread handles its messages with: a stop
    // may still walk the list, and a main thread too starved to answer in time may still hold
    // the request (which then finds no such channel: it only compares the address).
    kiv_trans_forget_channel(ch);
    free_channel(ch);
    return 0;
}

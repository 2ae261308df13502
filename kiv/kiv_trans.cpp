/*
 * Runs the channel state machine of the transport: one main thread takes messages from a queue and
 * from them registers, binds, connects, accepts and closes channels, handles incoming packets and
 * resends handshake packets on a tick. API threads post a numbered request, then block on a
 * semaphore until an answer with that number is posted. The channel list is the main shared state,
 * and list_mutex is held while a message is handled and during the shutdown walks. Init creates
 * the objects and threads, start lets the main thread go, stop ends both threads, and the release
 * of resources comes last.
 */
#include "kiv/internal/kiv_trans.h"

#include <cstring>

#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/internal/kiv_transfer.h"

#define TLOG_E(fmt, ...) KIV_LOG_E(KIV_TRANS_TAG, fmt, ##__VA_ARGS__)
#define TLOG_I(fmt, ...) KIV_LOG_I(KIV_TRANS_TAG, fmt, ##__VA_ARGS__)
#define TLOG_D(fmt, ...) KIV_LOG_D(KIV_TRANS_TAG, fmt, ##__VA_ARGS__)

#define KIV_TRANS_STACK_SIZE 4096u
#define KIV_TRANS_STOP_POLL_MS 50u
#define KIV_TRANS_STOP_POLL_LIMIT 200u  // 10 s
// Readers and writers that a shutdown has woken get this long to leave before their channels'
// buffers are taken back.
#define KIV_TRANS_DRAIN_WAIT_MS 2000u

// Looked up through the current stack on each call. kiv_trans_forget_channel and
// kiv_trans_wait_answer reach the state through the channel's own record instead.
static kiv_trans_layer_state *trans(void) { return &kiv_stack_current()->trans; }

// Callers work with differences of two readings in uint32_t, which stay right when the counter
// wraps: from 0xFFFFFFF0 to 0x00000010 is 0x20, so 32 ms. The call's status is not looked at; ms
// starts at 0 so the result is defined even if nothing is written.
static uint32_t now_ms(void) {
    uint32_t ms = 0;
    kiv_osal_get_time_ms(&ms);
    return ms;
}

static uint32_t chan_state(kiv_channel_ctx *ch) { return kiv_load(&ch->state); }
static void set_state(kiv_channel_ctx *ch, uint32_t state) { kiv_store(&ch->state, state); }

// Answers the request the channel's API thread waits for.
static int32_t post_answer(kiv_channel_ctx *ch, uint32_t step) {
    // The request number and step go in before the post, because kiv_trans_wait_answer compares
    // both as soon as it wakes. Step 1 is the reply to a request, step 2 the end of a close that
    // was already under way. Whatever result belongs to the answer has to be set before this call.
    kiv_channel_rec *rec = kiv_rec(ch);
    rec->answer_req.store(rec->pending_req.load());
    rec->answer_step.store(step);
    return kiv_osal_sema_post(ch->sema);
}

static void set_result(kiv_channel_ctx *ch, uint32_t result) { kiv_store(&ch->trans_result, result); }

// Gives a snapshot: the flag may change as soon as close_mutex is released.
static uint8_t close_waiting(kiv_channel_ctx *ch) {
    uint8_t waiting;
    kiv_osal_mutex_lock(ch->close_mutex);
    waiting = ch->close_waiting;
    kiv_osal_mutex_unlock(ch->close_mutex);
    return waiting;
}

// The bounded wait keeps a full queue from holding up the main thread, and list_mutex with it,
// without end. On failure whatever msg->data points to still belongs to the caller.
static int32_t post_channel_msg(kiv_msgq_t q, const kiv_layer_msg *msg) {
    if (q == 0) return KIV_RET_NOT_READY;
    return kiv_osal_msgq_send(q, msg, sizeof(*msg), KIV_CHANNEL_POST_WAIT_MS);
}

// The disconnect notice, to the reader first and then the writer.
static int32_t post_notice(kiv_channel_ctx *ch, const char *fn, const char *first, const char *second) {
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KIV_CHANNEL_MSG_DISCONNECTED;
    int32_t ret = post_channel_msg(ch->recv_msgq, &msg);
    if (ret != 0) {
        TLOG_E("%s%s", fn, first);
        return ret;
    }
    ret = post_channel_msg(ch->send_msgq, &msg);
    if (ret != 0) TLOG_E("%s%s", fn, second);
    return ret;
}

// A channel whose peer is gone: readers and writers hear it, a waiting close ends.
static int32_t close_channel_now(kiv_channel_ctx *ch, uint32_t result) {
    // The state changes before the notices go out, so a thread they wake finds the channel already
    // disconnected.
    set_state(ch, KIV_CHL_STATE_DISCONNECTED);
    int32_t ret = post_notice(ch, __FUNCTION__, ", send disconnect msg to user msgq1 failed",
                              ", send disconnect msg to user msgq2 failed");
    // Someone waiting for the end of a close gets step 2 whether or not the notices could be
    // delivered; the return value speaks of the notices alone.
    if (close_waiting(ch)) {
        set_result(ch, result);
        post_answer(ch, 2);
    }
    return ret;
}

// Sends a packet that is just a header, built in a pool buffer. Destination channel comes before
// source channel in the parameters; both are uint16_t, so a swap would compile without complaint.
// Fields not written here, such as the source device, leave this function as 0.
int32_t send_nodata_packet(uint8_t dstType, uint8_t dstIndex, uint16_t dstChannel, uint16_t srcChannel, uint16_t type) {
    uint8_t *pkt = kiv_get_buffer(KIV_PACKET_HEADER_LEN, 0);
    if (pkt == nullptr) return KIV_RET_NO_MEMORY;
    memset(pkt, 0, KIV_PACKET_HEADER_LEN);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_VERSION, KIV_VERSION_CURRENT);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_SRC_PAD, KIV_PKT_PAD);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_DST_PAD, KIV_PKT_PAD);
    pkt[KIV_PKT_OFF_DST_TYPE] = dstType;
    pkt[KIV_PKT_OFF_DST_INDEX] = dstIndex;
    kiv_pkt_put16(pkt, KIV_PKT_OFF_SRC_CHANNEL, srcChannel);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_DST_CHANNEL, dstChannel);
    kiv_pkt_put16(pkt, KIV_PKT_OFF_TYPE, type);
    int32_t ret = kiv_send_packet_to_net_layer(pkt, KIV_PACKET_HEADER_LEN, 0);
    if (ret != 0) {
        // The net layer takes over the buffer only on success, so after a failure it has to be
        // given back here.
        kiv_put_buffer(pkt);
        TLOG_E("%s send reset packet to netlayer failed:%d %d %d %d", __FUNCTION__, dstType, dstIndex, dstChannel,
               srcChannel);
    }
    return ret;
}

// A RESET to the sender of `h`; never in answer to a RESET, so two ends cannot keep
// resetting each other.
static int32_t reset_reply(const kiv_packet_header *h, uint16_t srcChannel) {
    if (h->type == KIV_PKT_RESET) return 0;
    // Source and destination trade places: a packet from the peer's channel 7 to our channel 12 is
    // answered with a RESET addressed to channel 7 that names 12 as its source.
    return send_nodata_packet(h->src_device_type, h->src_device_index, h->src_channel, srcChannel, KIV_PKT_RESET);
}

// During a connect peer_channel_id is still the channel named in the request; the CONNECT-ACK
// replaces it with the id of the channel that really serves the connection.
static int32_t send_to_peer(kiv_channel_ctx *ch, uint16_t type) {
    return send_nodata_packet((uint8_t)ch->peer_device_type, ch->peer_device_index, ch->peer_channel_id,
                              ch->local_channel_id, type);
}

// Compares addresses and does not dereference its argument, so a pointer taken from a message can
// be checked here before its record is touched. The caller must keep the list from changing,
// normally by running on the main thread under list_mutex.
kiv_channel_ctx *search_trans_channel(kiv_channel_ctx *channel) {
    for (kiv_channel_ctx *c = trans()->channel_list; c != nullptr; c = c->next) {
        if (c == channel) return c;
    }
    return nullptr;
}

// Gives the first match in registration order, bound or not. Ids are not unique among unbound
// channels, since a refused bind sets the id to 0; callers that need to know whether a channel
// owns its id therefore compare the result with that channel.
kiv_channel_ctx *search_trans_channel_by_id(uint16_t id) {
    for (kiv_channel_ctx *c = trans()->channel_list; c != nullptr; c = c->next) {
        if (c->local_channel_id == id) return c;
    }
    return nullptr;
}

// The result is stored before the number and the number before the post: registration() wakes,
// checks the number and then reads the result. In another order it could pair a matching number
// with an older result.
static void registration_answer(uint32_t result, uint16_t req) {
    kiv_trans_layer_state *t = trans();
    t->channel_result.store(result);
    t->channel_answer_seq.store(req);
    kiv_osal_sema_post(t->channel_sema);
}

// Appends at the tail, so the list keeps registration order. The null case returns without an
// answer; registration() already refuses a null channel before it posts anything.
int32_t add_trans_channel_process(kiv_channel_ctx *channel, uint16_t req) {
    kiv_trans_layer_state *t = trans();
    if (channel == nullptr) return KIV_RET_PARAM_ERR;
    if (search_trans_channel(channel) != nullptr) {
        TLOG_E("%s error happens", __FUNCTION__);
        registration_answer(KIV_TRANS_CHANNEL_EXISTS, req);
        return KIV_RET_OCCUPIED;
    }
    // This must come after the duplicate check: clearing next on a channel that is already linked
    // would cut off the rest of the list.
    channel->next = nullptr;
    // Walking the address of each link makes an empty list the same case as a long one: tail then
    // points at channel_list itself.
    kiv_channel_ctx **tail = &t->channel_list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = channel;
    registration_answer(KIV_TRANS_CHANNEL_ADDED, req);
    return 0;
}

// Takes the channel out of the list and clears the links other channels hold to it, but frees
// nothing, as channels belong to their owners. Returns false and changes nothing when the channel
// is not listed. The caller must hold list_mutex.
static bool unlink_channel(kiv_trans_layer_state *t, kiv_channel_ctx *channel) {
    for (kiv_channel_ctx **p = &t->channel_list; *p != nullptr; p = &(*p)->next) {
        if (*p == channel) {
            *p = channel->next;
            channel->next = nullptr;
            // An out channel must not keep a pointer to a listener that goes away, nor a
            // listener to its out channel.
            for (kiv_channel_ctx *c = t->channel_list; c != nullptr; c = c->next) {
                if (c->parent_channel == channel) c->parent_channel = nullptr;
                if (c->out_channel == channel) c->out_channel = nullptr;
            }
            return true;
        }
    }
    return false;
}

// An empty list and a channel that is not in it give the same answer, KIV_TRANS_CHANNEL_MISSING,
// which registration() turns into KIV_RET_INVALID_HANDLE. The pointer is not dereferenced unless
// it is found.
int32_t remove_trans_channel_process(kiv_channel_ctx *channel, uint16_t req) {
    kiv_trans_layer_state *t = trans();
    if (t->channel_list == nullptr) {
        TLOG_E("there is no trans node in translayer list, something error1 happen");
        registration_answer(KIV_TRANS_CHANNEL_MISSING, req);
        return KIV_RET_INVALID_HANDLE;
    }
    if (unlink_channel(t, channel)) {
        registration_answer(KIV_TRANS_CHANNEL_REMOVED, req);
        return 0;
    }
    TLOG_E("the trans node is not in translayer list, error2 happens");
    registration_answer(KIV_TRANS_CHANNEL_MISSING, req);
    return KIV_RET_INVALID_HANDLE;
}

// Unlinks directly instead of asking the main thread, so it also works when that thread has gone.
// It must not be called with list_mutex already held, for instance from a message handler:
// std::mutex is not recursive.
void kiv_trans_forget_channel(kiv_channel_ctx *channel) {
    kiv_channel_rec *rec = kiv_rec(channel);
    kiv_trans_layer_state *t = &rec->stack->trans;
    std::lock_guard<std::mutex> hold(t->list_mutex);
    // A channel of an earlier start is in no list the layer still walks.
    if (rec->generation == t->generation) unlink_channel(t, channel);
}

// Gives a registered channel its id. The reason for a refusal travels in trans_result while the
// function goes on to post the answer; an unregistered channel gets no answer at all, so its
// caller waits until its own limit.
int32_t bind_channel_process(kiv_channel_ctx *channel, uint16_t req) {
    if (channel == nullptr) return KIV_RET_PARAM_ERR;
    // A request for a channel that is not registered names a record we cannot trust.
    if (search_trans_channel(channel) == nullptr) {
        TLOG_E("%s channel ctx not right", __FUNCTION__);
        return KIV_RET_FAILED;
    }
    // Must be stored before post_answer, which copies it into the answer. With an older number
    // there the waiting thread would take the answer for someone else's and go on waiting.
    kiv_rec(channel)->pending_req.store(req);
    kiv_channel_rec *rec = kiv_rec(channel);
    uint16_t id = rec->bind_req_id;
    if (channel->bound == 1) {
        // A refused bind leaves a bound channel on the id it holds.
        TLOG_I("%s channel has binded", __FUNCTION__);
        set_result(channel, KIV_TRANS_RESULT_ALREADY_BOUND);
    } else if (search_trans_channel_by_id(id) != nullptr || id == 0xFFFF) {
        // An id is taken when a listed channel carries it, even an unbound one. 0xFFFF is refused
        // with the same result because packet_in_process uses it as the source id of a RESET when
        // no channel matches.
        TLOG_I("%s channel %d already binded", __FUNCTION__, id);
        set_result(channel, KIV_TRANS_RESULT_ID_TAKEN);
        channel->local_channel_id = 0;
        channel->bound = 0;
        TLOG_D("%s, before sema post1", __FUNCTION__);
    } else {
        channel->local_channel_id = id;
        set_state(channel, KIV_CHL_STATE_BOUND);
        channel->bound = 1;
        set_result(channel, KIV_TRANS_RESULT_OK);
        TLOG_I("%s channel id %d is ok", __FUNCTION__, id);
        TLOG_D("%s, before sema post1", __FUNCTION__);
    }
    if (channel->sema == 0) {
        TLOG_E("%s channel ctx not right", __FUNCTION__);
        return KIV_RET_FAILED;
    }
    int32_t ret = post_answer(channel, 1);
    if (ret != 0) {
        TLOG_E("%s, sema post failed:%d", __FUNCTION__, ret);
    } else {
        TLOG_I("%s, sema post SUCCESS", __FUNCTION__);
    }
    return ret;
}

// A connect that gets under way returns without posting an answer; that comes later from the
// CONNECT-ACK, a RESET or the loss of the link. Refusals and send failures are answered before the
// function returns.
int32_t connect_process(kiv_channel_ctx *channel, uint16_t req) {
    if (channel == nullptr) {
        TLOG_E("%s, error param", __FUNCTION__);
        return KIV_RET_PARAM_ERR;
    }
    if (search_trans_channel(channel) == nullptr || channel->sema == 0) {
        TLOG_E("%s, trans channel context error", __FUNCTION__);
        return KIV_RET_PARAM_ERR;
    }
    kiv_channel_rec *rec = kiv_rec(channel);
    rec->pending_req.store(req);
    int32_t ret = 0;
    // CONNECTING counts as a valid starting state because a RESET, or a peer that does not react
    // to the resends, leaves the channel there, and the owner may then ask again.
    uint32_t state = chan_state(channel);
    // Replies are routed by channel id, so the id must lead back to this very channel; otherwise
    // the CONNECT-ACK would reach another one.
    if (search_trans_channel_by_id(channel->local_channel_id) != channel) {
        set_result(channel, KIV_TRANS_RESULT_CONNECT_REFUSED);
    } else if ((state == KIV_CHL_STATE_IDLE || state == KIV_CHL_STATE_BOUND || state == KIV_CHL_STATE_CONNECTING ||
                state == KIV_CHL_STATE_DISCONNECTED) &&
               channel->bound == 1) {
        uint16_t type = channel->trans_type == KIV_TRANS_RELIABLE ? KIV_PKT_CONNECT_RELIABLE : KIV_PKT_CONNECT;
        channel->peer_device_type = rec->req_peer_type;
        channel->peer_device_index = rec->req_peer_index;
        channel->peer_channel_id = rec->req_peer_channel;
        // The peer is not known until its CONNECT-ACK arrives, which may carry another channel id
        // than the one asked for. A 1 left from an earlier connection would make packet_in_process
        // reject that reply.
        rec->peer_known = 0;
        rec->close_acked = 0;
        kiv_store(&channel->close_state, (uint8_t)0);
        ret = send_to_peer(channel, type);
        if (ret == 0) {
            set_state(channel, KIV_CHL_STATE_CONNECTING);
            // The resend clock starts with this first CONNECT, so kiv_trans_retransmit_process
            // waits a full interval before it repeats it.
            rec->retx_count = 0;
            rec->retx_last_ms = now_ms();
            return 0;
        }
        TLOG_E("%s send connect req packet failed:%d", __FUNCTION__, ret);
        set_result(channel, KIV_TRANS_RESULT_CONNECT_FAILED);
    } else {
        set_result(channel, KIV_TRANS_RESULT_CONNECT_REFUSED);
    }
    // Reached when nothing is under way. A refusal still returns 0, with its reason in
    // trans_result; ret is nonzero here when the CONNECT could not be sent.
    int32_t post = post_answer(channel, 1);
    if (post != 0) TLOG_E("%s, sema post failed2:%d", __FUNCTION__, post);
    return ret;
}

// Puts a listener into ACCEPTING with an out channel that will carry the connection. Success posts
// no answer yet: finish_accept does that once a peer has completed the handshake, or
// link_disconnect_process when the link goes.
int32_t accept_process(kiv_channel_ctx *channel, uint16_t req) {
    if (channel == nullptr) {
        TLOG_E("%s, error param", __FUNCTION__);
        return KIV_RET_PARAM_ERR;
    }
    if (search_trans_channel(channel) == nullptr || channel->sema == 0) {
        TLOG_E("%s, trans channel context error", __FUNCTION__);
        return KIV_RET_PARAM_ERR;
    }
    kiv_rec(channel)->pending_req.store(req);
    kiv_channel_ctx *out = kiv_rec(channel)->req_out_channel;
    channel->out_channel = out;
    if (out == nullptr || search_trans_channel_by_id(out->local_channel_id) != out) {
        TLOG_E("%s channel state wrong 1", __FUNCTION__);
        set_result(channel, KIV_TRANS_RESULT_ACCEPT_REFUSED);
    } else if (out->bound == 0) {
        TLOG_E("%s accept out channel not binded", __FUNCTION__);
        set_result(channel, KIV_TRANS_RESULT_ACCEPT_REFUSED);
    } else if (search_trans_channel_by_id(channel->local_channel_id) != channel) {
        TLOG_E("%s channel state wrong 2", __FUNCTION__);
        set_result(channel, KIV_TRANS_RESULT_ACCEPT_REFUSED);
    } else {
        // Lets finish_accept find the listener to wake. The link stays after the accept is done,
        // because connect_in uses it to recognise a CONNECT repeated by a peer already served.
        out->parent_channel = channel;
        set_state(channel, KIV_CHL_STATE_ACCEPTING);
        return 0;
    }
    int32_t post = post_answer(channel, 1);
    if (post != 0) TLOG_E("%s, sema post failed2:%d", __FUNCTION__, post);
    // Refusals return 0 as well; the waiting thread learns of them from trans_result.
    return 0;
}

// Starts a close or reports why none is started. Step 1 is posted here in either case; when a
// CLOSE went out, the end of the close follows as step 2 if somebody is waiting for it. States
// without a connection, such as BOUND or CONNECTING, give KIV_TRANS_RESULT_CLOSE_REFUSED.
int32_t disconnect_process(kiv_channel_ctx *channel, uint16_t req) {
    if (channel == nullptr) {
        TLOG_E("%s err param", __FUNCTION__);
        return KIV_RET_PARAM_ERR;
    }
    if (search_trans_channel(channel) == nullptr) {
        // Not registered: its record may not be ours to touch beyond the answer.
        if (channel->sema == 0) return KIV_RET_PARAM_ERR;
        kiv_rec(channel)->pending_req.store(req);
        set_result(channel, KIV_TRANS_RESULT_CLOSE_REFUSED);
        post_answer(channel, 1);
        return KIV_RET_PARAM_ERR;
    }
    if (channel->sema == 0) {
        TLOG_E("%s, trans channel context error", __FUNCTION__);
        return KIV_RET_PARAM_ERR;
    }
    kiv_channel_rec *rec = kiv_rec(channel);
    rec->pending_req.store(req);
    int32_t ret = 0;
    uint32_t state = chan_state(channel);
    if (state == KIV_CHL_STATE_DISCONNECTED) {
        set_result(channel, KIV_TRANS_RESULT_CLOSED);
    } else if (state == KIV_CHL_STATE_CLOSING) {
        set_result(channel, KIV_TRANS_RESULT_CLOSING);
    } else if (state == KIV_CHL_STATE_CONNECTED && kiv_load(&channel->close_state) == 0) {
        ret = send_to_peer(channel, KIV_PKT_CLOSE);
        if (ret == 0) {
            set_result(channel, KIV_TRANS_RESULT_CLOSE_STARTED);
            set_state(channel, KIV_CHL_STATE_CLOSING);
            // close_state is 0 with no close begun, 1 when this end asked first and waits for the
            // peer's CLOSE, 2 when the peer asked first and our own CLOSE is still to be sent, and
            // 3 once CLOSE has gone both ways. connect_process puts it back to 0.
            kiv_store(&channel->close_state, (uint8_t)1);
            // While close_acked is 0 the CLOSE is sent again on later ticks, counted from the time
            // stored here.
            rec->close_acked = 0;
            rec->retx_count = 0;
            rec->retx_last_ms = now_ms();
        } else {
            TLOG_E("%s send disconnect packet failed:%d", __FUNCTION__, ret);
            set_result(channel, KIV_TRANS_RESULT_CLOSE_FAILED);
        }
    } else {
        set_result(channel, KIV_TRANS_RESULT_CLOSE_REFUSED);
    }
    post_answer(channel, 1);
    return ret;
}

// Ends what was under way on each listed channel. It runs on the main thread for a lost link and
// again from kiv_trans_layer_stop_task, with list_mutex held both times. A second run does no
// harm: the first leaves channels in ACCEPTED or DISCONNECTED, which are passed over. The return
// value is the status of the last listener's wake-up, or 0.
int32_t link_disconnect_process(void) {
    int32_t ret = 0;
    TLOG_I("%s :link disconnect process", __FUNCTION__);
    for (kiv_channel_ctx *c = trans()->channel_list; c != nullptr; c = c->next) {
        uint32_t state = chan_state(c);
        switch (state) {
        case KIV_CHL_STATE_ACCEPTING:
            // The listener stays a listener: the failed accept may simply be called again.
            set_result(c, KIV_TRANS_RESULT_LINK_LOST);
            set_state(c, KIV_CHL_STATE_ACCEPTED);
            if (c->sema == 0) {
                TLOG_E("%s sema is null", __FUNCTION__);
                break;
            }
            TLOG_I("%s:local link disconnected,channel %d is accepting!", __FUNCTION__, c->local_channel_id);
            ret = post_answer(c, 1);
            if (ret != 0) TLOG_E("%s sema post failed:%d", __FUNCTION__, ret);
            break;
        case KIV_CHL_STATE_ACCEPTED:
            break;
        case KIV_CHL_STATE_CONNECTING:
            TLOG_I("%s:local link disconnected, disconnect channel %d!", __FUNCTION__, c->local_channel_id);
            // A connecting channel has a thread waiting for step 1 but no connection to report as
            // gone, so it gets an answer and no disconnect notice.
            set_state(c, KIV_CHL_STATE_DISCONNECTED);
            set_result(c, KIV_TRANS_RESULT_LINK_LOST);
            post_answer(c, 1);
            break;
        case KIV_CHL_STATE_CONNECTED:
        case KIV_CHL_STATE_CLOSING:
        case KIV_CHL_STATE_ACCEPT_ACKED:
            TLOG_I("%s:local link disconnected, disconnect channel %d!", __FUNCTION__, c->local_channel_id);
            close_channel_now(c, KIV_TRANS_RESULT_LINK_LOST);
            break;
        case KIV_CHL_STATE_DISCONNECTED:
            break;
        default:
            // Idle and bound channels have no request in progress, so nobody is woken. The channel
            // keeps its id and bound flag, and connect_process accepts DISCONNECTED as a starting
            // state.
            TLOG_I("%s:local link disconnected, disconnect channel %d!", __FUNCTION__, c->local_channel_id);
            set_state(c, KIV_CHL_STATE_DISCONNECTED);
            break;
        }
    }
    return ret;
}

// Matches the full address, device and channel. peer_device_type is cut to the one byte that the
// packet header carries, as send_to_peer does.
static bool from_peer(kiv_channel_ctx *ch, const kiv_packet_header *h) {
    return h->src_device_type == (uint8_t)ch->peer_device_type && h->src_device_index == ch->peer_device_index &&
           h->src_channel == ch->peer_channel_id;
}

// Leaves the channel id out, for use while a connect is pending: a CONNECT sent to listener 5 may
// be answered by out channel 9 of the same device.
static bool from_peer_device(kiv_channel_ctx *ch, const kiv_packet_header *h) {
    return h->src_device_type == (uint8_t)ch->peer_device_type && h->src_device_index == ch->peer_device_index;
}

// Both ends settle on the lower version: with 3 here, a header saying 2 brings the channel to 2,
// while one saying 4 leaves it at 3.
static void take_lower_version(kiv_channel_ctx *ch, const kiv_packet_header *h) {
    if (h->version < ch->version) kiv_store(&ch->version, h->version);
}

// The last step of a connection accepted on an out channel: the ACK, or the first data
// packet when the ACK was lost.
static int32_t finish_accept(kiv_channel_ctx *out, const kiv_packet_header *h) {
    take_lower_version(out, h);
    // From here the connection stands, even if the listener has gone or is busy with something
    // else. The failures returned below mean that no accept call could be told, not that the out
    // channel is unusable.
    set_state(out, KIV_CHL_STATE_CONNECTED);
    kiv_channel_ctx *parent = out->parent_channel;
    if (parent == nullptr) {
        TLOG_E("%s,parent channel is null", __FUNCTION__);
        return KIV_RET_FAILED;
    }
    // The listener may have dropped this accept, for example after a lost link, or begun another
    // with a different out channel; waking it then would report the wrong connection.
    if (chan_state(parent) != KIV_CHL_STATE_ACCEPTING || parent->out_channel != out) {
        TLOG_E("%s, parent channel is not in accepte state,in %d", __FUNCTION__, chan_state(parent));
        return KIV_RET_FAILED;
    }
    set_result(parent, KIV_TRANS_RESULT_OK);
    // The listener goes back to ACCEPTED and lets go of the out channel before its thread is
    // woken, so the next accept can name a new one.
    set_state(parent, KIV_CHL_STATE_ACCEPTED);
    parent->out_channel = nullptr;
    int32_t ret = post_answer(parent, 1);
    if (ret != 0) TLOG_E("%s, accepte ok, post user task failed", __FUNCTION__);
    return ret;
}

// Hands a data packet to the thread that waits for it. Low type bits 01 choose the writer's queue
// and the other three patterns the reader's: a type ending in 5 gives 5 & 3 = 1 and goes to
// send_msgq, one ending in 6 gives 2 and goes to recv_msgq. The buffer goes with the message on
// success and is given back here on failure, so the caller must not release it.
static int32_t data_in(kiv_channel_ctx *ch, const kiv_layer_msg *msg, const kiv_packet_header *h) {
    kiv_msgq_t q = (h->type & 0x0003u) == 0x0001u ? ch->send_msgq : ch->recv_msgq;
    int32_t ret = post_channel_msg(q, msg);
    if (ret != 0) {
        TLOG_E("send packet in msg to trans channel node failed:%d", ret);
        kiv_put_buffer((uint8_t *)msg->data);
    }
    return ret;
}

static int32_t connect_in(kiv_channel_ctx *ch, const kiv_packet_header *h) {
    // A CONNECT repeated because our CONNECT-ACK or its ACK was lost is answered by the out
    // channel that serves that peer; a healthy connection is left alone.
    for (kiv_channel_ctx *c = trans()->channel_list; c != nullptr; c = c->next) {
        // peer_known is checked first because the peer fields mean nothing before a CONNECT or
        // CONNECT-ACK has filled them.
        if (c->parent_channel != ch || !kiv_rec(c)->peer_known || !from_peer(c, h)) continue;
        uint32_t s = chan_state(c);
        if (s == KIV_CHL_STATE_ACCEPT_ACKED) return send_to_peer(c, KIV_PKT_CONNECT_ACK);
        if (s == KIV_CHL_STATE_CONNECTED || s == KIV_CHL_STATE_CLOSING) return 0;
    }
    uint32_t state = chan_state(ch);
    // Without a pending accept there is no out channel to carry the connection, so the peer is
    // told at once instead of resending into silence.
    if (state != KIV_CHL_STATE_ACCEPTING) {
        int32_t ret = reset_reply(h, ch->local_channel_id);
        if (ret != 0) TLOG_E("%s, send reset packet failed 4: %d", __FUNCTION__, ret);
        return ret;
    }
    // Both ends must use the same kind of transport; a plain CONNECT to a reliable listener is
    // refused, and the other way round.
    uint16_t want = ch->trans_type == KIV_TRANS_RELIABLE ? KIV_PKT_CONNECT_RELIABLE : KIV_PKT_CONNECT;
    if (h->type != want) {
        int32_t ret = reset_reply(h, ch->local_channel_id);
        if (ret != 0) TLOG_E("%s, send reset packet failed 3: %d", __FUNCTION__, ret);
        return ret;
    }
    kiv_channel_ctx *out = ch->out_channel;
    if (out == nullptr) {
        TLOG_E("%s, some error happens", __FUNCTION__);
        return KIV_RET_FAILED;
    }
    uint32_t outState = chan_state(out);
    if (outState == KIV_CHL_STATE_CONNECTED) {
        TLOG_E("%s, accept out channel has been connected", __FUNCTION__);
        return KIV_RET_FAILED;
    }
    kiv_channel_rec *outRec = kiv_rec(out);
    if (outState == KIV_CHL_STATE_ACCEPT_ACKED && outRec->peer_known && !from_peer(out, h)) {
        // Another peer is half-way through this accept; the newcomer may try again later.
        return reset_reply(h, ch->local_channel_id);
    }
    // The out channel answers only the peer it recorded here.
    out->peer_device_type = h->src_device_type;
    out->peer_device_index = h->src_device_index;
    out->peer_channel_id = h->src_channel;
    outRec->peer_known = 1;
    // The CONNECT-ACK leaves from the out channel, so the peer learns that id as the source and
    // sends its ACK and data there instead of to the listener.
    int32_t ret = send_to_peer(out, KIV_PKT_CONNECT_ACK);
    // The out channel keeps its earlier state and the listener stays in ACCEPTING, so a CONNECT
    // repeated by the peer gets another try.
    if (ret != 0) {
        TLOG_E("%s, send ack packet failed 1:%d", __FUNCTION__, ret);
        return ret;
    }
    set_state(out, KIV_CHL_STATE_ACCEPT_ACKED);
    outRec->retx_count = 0;
    outRec->retx_last_ms = now_ms();
    return 0;
}

static int32_t close_in(kiv_channel_ctx *ch, const kiv_packet_header *h) {
    // Traced for ends A and B: A sends CLOSE and holds close_state 1. B answers CLOSE-ACK, sends
    // its own CLOSE and holds 3. A takes B's CLOSE, answers CLOSE-ACK and is disconnected; that
    // CLOSE-ACK then disconnects B in close_ack_in.
    uint32_t state = chan_state(ch);
    uint8_t closeState = kiv_load(&ch->close_state);
    kiv_channel_rec *rec = kiv_rec(ch);
    TLOG_I("%s recv disconn packet chl_state %d closing_state:%x", __FUNCTION__, state, closeState);
    int32_t ret;
    if (state == KIV_CHL_STATE_CONNECTED) {
        ret = send_to_peer(ch, KIV_PKT_CLOSE_ACK);
        // The channel stays CONNECTED when the CLOSE-ACK cannot be sent; the peer, still without
        // an acknowledgement, repeats its CLOSE and this step runs again.
        if (ret != 0) {
            TLOG_E("%s, send disconn ack packet failed:%d", __FUNCTION__, ret);
            return ret;
        }
        set_state(ch, KIV_CHL_STATE_CLOSING);
        kiv_store(&ch->close_state, (uint8_t)2);
        rec->close_acked = 0;
        rec->retx_count = 0;
        rec->retx_last_ms = now_ms();
        ret = send_to_peer(ch, KIV_PKT_CLOSE);
        if (ret != 0) {
            TLOG_E("%s, send disconn packet failed:%d", __FUNCTION__, ret);
            return ret;
        }
        // Our own CLOSE is out, and the channel stays CLOSING until its acknowledgement comes or
        // the resend limit is passed. Readers and writers are told now, as data arriving while
        // CLOSING is dropped.
        kiv_store(&ch->close_state, (uint8_t)3);
        return post_notice(ch, __FUNCTION__, ", send disconnect msg to user msgq1 failed",
                           ", send disconnect msg to user msgq2 failed");
    }
    if (state == KIV_CHL_STATE_CLOSING && closeState == 1) {
        ret = send_to_peer(ch, KIV_PKT_CLOSE_ACK);
        if (ret != 0) {
            TLOG_E("%s, send disconn packet 2 failed:%d", __FUNCTION__, ret);
            return ret;
        }
        // The peer's CLOSE finishes the close on this side even if its CLOSE-ACK to ours was lost;
        // close_acked is not asked for.
        kiv_store(&ch->close_state, (uint8_t)3);
        set_state(ch, KIV_CHL_STATE_DISCONNECTED);
        set_result(ch, KIV_TRANS_RESULT_OK);
        ret = post_notice(ch, __FUNCTION__, ", send disconnect msg2 to user msgq1 failed",
                          ", send disconnect msg to user msgq2 failed");
        if (close_waiting(ch)) {
            int32_t post = post_answer(ch, 2);
            if (post != 0) TLOG_E("%s, post disconnect user thread failed:%d", __FUNCTION__, post);
            ret = post;
        }
        return ret;
    }
    if ((state == KIV_CHL_STATE_CLOSING && closeState == 3) || state == KIV_CHL_STATE_DISCONNECTED) {
        // The peer sends its CLOSE again: our CLOSE-ACK was lost.
        return send_to_peer(ch, KIV_PKT_CLOSE_ACK);
    }
    if (state == KIV_CHL_STATE_CLOSING) {
        TLOG_E("%s, should not in here", __FUNCTION__);
        return KIV_RET_FAILED;
    }
    TLOG_E("%s, should not recv close packet:%d %d %d %d %d %d", __FUNCTION__, h->src_device_type,
           h->src_device_index, h->src_channel, h->dst_device_type, h->dst_device_index, h->dst_channel);
    return KIV_RET_FAILED;
}

static int32_t close_ack_in(kiv_channel_ctx *ch, const kiv_packet_header *h) {
    uint32_t state = chan_state(ch);
    uint8_t closeState = kiv_load(&ch->close_state);
    if (state != KIV_CHL_STATE_CLOSING) {
        TLOG_E("%s channel in state %d, should not recv ack packet", __FUNCTION__, state);
        return KIV_RET_FAILED;
    }
    if (closeState == 1) {
        // Stops the resending of our CLOSE. The resend count keeps running, so a peer that
        // acknowledges but does not send its own CLOSE cannot keep the channel in CLOSING for
        // good.
        kiv_rec(ch)->close_acked = 1;
        TLOG_I("%s,chl %d recv chl %d close ack packet, wait for close packet", __FUNCTION__, ch->local_channel_id,
               h->src_channel);
        return 0;
    }
    if (closeState == 3) {
        TLOG_I("%s, chl %d close channel succeed", __FUNCTION__, ch->local_channel_id);
        // This end answered the peer's CLOSE first; the acknowledgement of its own CLOSE is the
        // last packet it needs.
        kiv_rec(ch)->close_acked = 1;
        set_state(ch, KIV_CHL_STATE_DISCONNECTED);
        set_result(ch, KIV_TRANS_RESULT_OK);
        if (close_waiting(ch)) {
            int32_t post = post_answer(ch, 2);
            TLOG_I("%s chanel closed notify user task %d", __FUNCTION__, post);
        }
        return 0;
    }
    TLOG_E("%s channel close state %d should not recv ack packet", __FUNCTION__, closeState);
    return KIV_RET_FAILED;
}

// What a RESET means depends on the state. packet_in_process has already dropped one from a
// stranger when the peer is known, so the address is checked again here just for CONNECTING, where
// it is not known yet.
static int32_t reset_in(kiv_channel_ctx *ch, const kiv_packet_header *h) {
    switch (chan_state(ch)) {
    case KIV_CHL_STATE_CONNECTING:
        if (!from_peer_device(ch, h)) return 0;
        // Refused: asking again would only draw more resets.
        kiv_rec(ch)->retx_count = 0xFF;
        set_result(ch, KIV_TRANS_RESULT_RESET);
        {
            int32_t ret = post_answer(ch, 1);
            if (ret != 0) TLOG_E("%s sema post failed:%d", __FUNCTION__, ret);
            return ret;
        }
    case KIV_CHL_STATE_ACCEPT_ACKED:
        // The peer gave up half-way: the out channel is free for the next connect.
        set_state(ch, KIV_CHL_STATE_BOUND);
        kiv_rec(ch)->peer_known = 0;
        return 0;
    case KIV_CHL_STATE_CONNECTED:
    case KIV_CHL_STATE_CLOSING:
        // The peer no longer knows this connection: nothing sent on it can arrive.
        return close_channel_now(ch, KIV_TRANS_RESULT_OK);
    case KIV_CHL_STATE_ACCEPTING:
        TLOG_E("%s in accept state recv reset packet:%d, %d, %d, %d, %d, %d", __FUNCTION__, h->src_device_type,
               h->src_device_index, h->src_channel, h->dst_device_type, h->dst_device_index, h->dst_channel);
        return 0;
    case KIV_CHL_STATE_ACCEPTED:
        TLOG_E("%s, trans_type:0x%x, chl_state:%d", __FUNCTION__, 0x40, chan_state(ch));
        return 0;
    // Idle, bound and disconnected channels have nothing that a RESET could end.
    default:
        return 0;
    }
}

// Takes one packet from the net layer through the state machine. It owns the buffer: each path
// gives it back once, or passes it to data_in, which then answers for it. The checks go from
// coarse to fine: length, channel, sender, data, reports and last the handshake packets.
int32_t packet_in_process(const kiv_layer_msg *msg, uint32_t size) {
    (void)size;
    uint8_t *pkt = (uint8_t *)msg->data;
    // The header is read in full below, so a shorter packet must stop here.
    if (pkt == nullptr || msg->length < KIV_PACKET_HEADER_LEN) {
        TLOG_E("%s err param", __FUNCTION__);
        if (pkt != nullptr) kiv_put_buffer(pkt);
        return KIV_RET_PARAM_ERR;
    }
    kiv_packet_header h;
    // h is filled from the packet up front, which is why the handlers below can still use it after
    // the buffer has gone back to the pool.
    kiv_packet_header_read(pkt, &h);
    TLOG_D("%s, packet info: %d %d %d %d %d %d 0x%x", __FUNCTION__, h.src_device_type, h.src_device_index,
           h.src_channel, h.dst_device_type, h.dst_device_index, h.dst_channel, h.type);
    kiv_channel_ctx *ch = search_trans_channel_by_id(h.dst_channel);
    if (ch == nullptr) {
        TLOG_I("%s there is no trans channel", __FUNCTION__);
        kiv_put_buffer(pkt);
        // With no channel of ours to name, the RESET carries 0xFFFF as its source, an id
        // bind_channel_process does not hand out.
        int32_t ret = reset_reply(&h, 0xFFFF);
        if (ret != 0) TLOG_E("%s send reset packet failed 1: %d", __FUNCTION__, ret);
        return ret;
    }
    uint32_t state = chan_state(ch);
    kiv_channel_rec *rec = kiv_rec(ch);
    TLOG_I("%s chl state:%d", __FUNCTION__, state);

    // A channel that knows its peer takes nothing from anyone else: no one may speak on a
    // connection just by naming its channel id.
    if (rec->peer_known && !from_peer(ch, &h) && !((h.type & KIV_PKT_BIT_CONNECT) && !(h.type & KIV_PKT_BIT_ACK))) {
        // A CONNECT without the ACK bit has passed the test above although its sender is not the
        // known peer, because a repeated or new CONNECT is for connect_in to judge. A CONNECT-ACK
        // from a stranger has both bits and ends here.
        kiv_put_buffer(pkt);
        return reset_reply(&h, ch->local_channel_id);
    }

    if (h.type & KIV_PKT_BIT_DATA) {
        // Data from the recorded peer proves that it got our CONNECT-ACK, so it stands in for a
        // lost ACK. The state is read again since finish_accept changes it; its status is left
        // aside because the connection holds even without a listener to tell.
        if (state == KIV_CHL_STATE_ACCEPT_ACKED && rec->peer_known) {
            finish_accept(ch, &h);
            state = chan_state(ch);
        }
        // The buffer now belongs to data_in, so this path returns before the release below.
        if (state == KIV_CHL_STATE_CONNECTED) return data_in(ch, msg, &h);
        kiv_put_buffer(pkt);
        // Answers still in flight while a close runs are expected, not an error of the peer.
        if (state == KIV_CHL_STATE_CLOSING) return 0;
        int32_t ret = reset_reply(&h, ch->local_channel_id);
        if (ret != 0) TLOG_E("%s send reset packet failed 2: %d", __FUNCTION__, ret);
        return ret;
    }
    if (h.type == KIV_PKT_FLOW_CONTROL || h.type == KIV_PKT_CONGESTION) {
        // The report is read out of the packet itself, so the buffer is released after the call
        // and not before.
        int32_t ret = state == KIV_CHL_STATE_CONNECTED ? kiv_trans_report_in(ch, pkt, msg->length, &h) : KIV_RET_NOT_READY;
        kiv_put_buffer(pkt);
        return ret;
    }
    // The remaining types are handled from h alone, so the buffer can go back now, ahead of any
    // reply that takes one from the pool.
    kiv_put_buffer(pkt);
    switch (h.type) {
    case KIV_PKT_RESET:
        return reset_in(ch, &h);
    case KIV_PKT_CONNECT:
    case KIV_PKT_CONNECT_RELIABLE:
        return connect_in(ch, &h);
    case KIV_PKT_CLOSE:
        return close_in(ch, &h);
    case KIV_PKT_CLOSE_ACK:
        return close_ack_in(ch, &h);
    default:
        break;
    }
    // Past the switch just two kinds make sense, ACK and CONNECT-ACK, and both carry the ACK bit.
    // Anything else is logged and dropped without a RESET.
    if (!(h.type & KIV_PKT_BIT_ACK)) {
        TLOG_E("%s,recv 0x%x packet %d %d %d %d %d %d", __FUNCTION__, h.type, h.src_device_type, h.src_device_index,
               h.src_channel, h.dst_device_type, h.dst_device_index, h.dst_channel);
        return KIV_RET_FAILED;
    }
    if (!(h.type & KIV_PKT_BIT_CONNECT)) {
        // ACK, the last step of the connect handshake.
        if (state == KIV_CHL_STATE_ACCEPT_ACKED) return finish_accept(ch, &h);
        if (state == KIV_CHL_STATE_CONNECTED && rec->peer_known) return 0;  // repeated: our CONNECT-ACK went twice
        int32_t ret = reset_reply(&h, ch->local_channel_id);
        if (ret != 0) TLOG_E("%s, send reset packet failed 6:%d", __FUNCTION__, ret);
        return ret;
    }
    // CONNECT-ACK.
    if (state == KIV_CHL_STATE_CONNECTING && from_peer_device(ch, &h)) {
        take_lower_version(ch, &h);
        // Addressed to the channel that sent the CONNECT-ACK, since peer_channel_id still holds
        // the listener's id at this point. If the send fails the channel stays CONNECTING and a
        // repeated CONNECT-ACK tries again.
        int32_t ret = send_nodata_packet(h.src_device_type, h.src_device_index, h.src_channel, ch->local_channel_id,
                                         KIV_PKT_ACK);
        if (ret != 0) {
            TLOG_E("%s, send ack packet failed 2:%d", __FUNCTION__, ret);
            return ret;
        }
        // Having asked for channel 5 and been answered by 9, the channel talks to 9 from now on,
        // and peer_known makes packet_in_process hold other senders to that full address.
        ch->peer_channel_id = h.src_channel;
        rec->peer_known = 1;
        // State and result are in place before the post, because the connecting thread may run the
        // moment it is woken.
        set_state(ch, KIV_CHL_STATE_CONNECTED);
        set_result(ch, KIV_TRANS_RESULT_OK);
        ret = post_answer(ch, 1);
        if (ret != 0) TLOG_E("%s, connect ok,post user task failed:%d", __FUNCTION__, ret);
        return ret;
    }
    if (state == KIV_CHL_STATE_CONNECTED && rec->peer_known) {
        // Our ACK was lost and the out channel asks again.
        return send_to_peer(ch, KIV_PKT_ACK);
    }
    // A CONNECT-ACK that fits no connect of ours leaves the peer's out channel half open; the
    // RESET lets it return to BOUND.
    int32_t ret = reset_reply(&h, ch->local_channel_id);
    if (ret != 0) TLOG_E("%s, send reset packet failed 5:%d", __FUNCTION__, ret);
    return ret;
}

// A transfer lost step with its peer: reset the peer's end and close ours.
static int32_t abort_process(kiv_channel_ctx *channel) {
    // An abort is posted without waiting for an answer, so the channel may have been removed
    // before its turn comes; the list is searched before the record is touched.
    if (search_trans_channel(channel) == nullptr) return KIV_RET_INVALID_HANDLE;
    uint32_t state = chan_state(channel);
    if (state != KIV_CHL_STATE_CONNECTED && state != KIV_CHL_STATE_CLOSING) return 0;
    // The status is ignored on purpose of closing: our end goes down whether or not the peer could
    // be told.
    send_to_peer(channel, KIV_PKT_RESET);
    return close_channel_now(channel, KIV_TRANS_RESULT_OK);
}

// Repeats the last unanswered handshake packet of each channel in CONNECTING, ACCEPT_ACKED or
// CLOSING. It runs on the flow control tick, with list_mutex held, so the real spacing is the
// interval rounded up to the next tick.
void kiv_trans_retransmit_process(void) {
    uint32_t now = now_ms();
    for (kiv_channel_ctx *c = trans()->channel_list; c != nullptr; c = c->next) {
        kiv_channel_rec *rec = kiv_rec(c);
        uint32_t state = chan_state(c);
        if (state != KIV_CHL_STATE_CONNECTING && state != KIV_CHL_STATE_ACCEPT_ACKED && state != KIV_CHL_STATE_CLOSING)
            continue;
        if (now - rec->retx_last_ms < KIV_TRANS_RETX_INTERVAL_MS) continue;
        rec->retx_last_ms = now;
        // Stops at 0xFF instead of wrapping: a count back at 0 would fall under the limits and
        // start the resends anew. It also keeps the 0xFF that reset_in sets after a refusal.
        if (rec->retx_count < 0xFF) rec->retx_count++;
        switch (state) {
        case KIV_CHL_STATE_CONNECTING:
            // With a limit of 3, say, counts 1, 2 and 3 send a CONNECT and from 4 on the channel
            // is silent. It stays CONNECTING and no answer is posted from here.
            if (rec->retx_count <= KIV_TRANS_RETX_CONNECT_LIMIT) {
                send_to_peer(c, c->trans_type == KIV_TRANS_RELIABLE ? KIV_PKT_CONNECT_RELIABLE : KIV_PKT_CONNECT);
            }
            break;
        case KIV_CHL_STATE_ACCEPT_ACKED:
            if (rec->retx_count <= KIV_TRANS_RETX_ACCEPT_LIMIT) send_to_peer(c, KIV_PKT_CONNECT_ACK);
            break;
        case KIV_CHL_STATE_CLOSING:
            if (rec->retx_count > KIV_TRANS_RETX_CLOSE_LIMIT) {
                // The peer stays silent: the close ends on our side all the same.
                TLOG_I("%s, chl %d close without answer", __FUNCTION__, c->local_channel_id);
                // Closing does not unlink the channel, so c->next is still good for the rest of
                // the walk.
                close_channel_now(c, KIV_TRANS_RESULT_OK);
            } else if (!rec->close_acked) {
                send_to_peer(c, KIV_PKT_CLOSE);
            }
            break;
        default:
            break;
        }
    }
}

// Dispatches one message; the caller holds list_mutex for the whole call. What the fields mean
// depends on the type: data is a packet buffer or a channel, and length is a packet length or, for
// requests from API threads, the request number.
void kiv_trans_layer_handle_msg(const kiv_layer_msg *msg, uint32_t size) {
    kiv_channel_ctx *ch = (kiv_channel_ctx *)msg->data;
    int32_t ret;
    switch (msg->type) {
    case KIV_TRANS_MSG_PACKET_IN:
        TLOG_I("In trans layer packet in");
        ret = packet_in_process(msg, size);
        if (ret != 0) TLOG_E("%s process packet in failed:%d", __FUNCTION__, ret);
        break;
    case KIV_TRANS_MSG_PACKET_OUT:
        TLOG_I("In trans layer packet out");
        ret = kiv_send_packet_to_net_layer((uint8_t *)msg->data, msg->length, 0);
        if (ret != 0) {
            TLOG_E("%s send out packet to net layer failed:%d", __FUNCTION__, ret);
            // As in send_nodata_packet, a buffer the net layer did not take is still ours to
            // return.
            if (msg->data != 0) kiv_put_buffer((uint8_t *)msg->data);
        }
        break;
    case KIV_TRANS_MSG_ADD_CHANNEL:
        ret = add_trans_channel_process(ch, msg->length);
        if (ret != 0) TLOG_E("add channel to trans layer failed:%d", ret);
        break;
    case KIV_TRANS_MSG_REMOVE_CHANNEL:
        ret = remove_trans_channel_process(ch, msg->length);
        if (ret != 0) TLOG_E("remove channel from trans layer failed:%d", ret);
        break;
    case KIV_TRANS_MSG_BIND:
        TLOG_I("In trans layer bind");
        ret = bind_channel_process(ch, msg->length);
        if (ret != 0) TLOG_E("bind process failed:%d", ret);
        break;
    case KIV_TRANS_MSG_CONNECT:
        TLOG_I("In trans layer connect");
        ret = connect_process(ch, msg->length);
        if (ret != 0) TLOG_E("connect process failed:%d", ret);
        break;
    case KIV_TRANS_MSG_ACCEPT:
        TLOG_I("In trans layer accept");
        ret = accept_process(ch, msg->length);
        if (ret != 0) TLOG_E("accept process failed:%d", ret);
        break;
    case KIV_TRANS_MSG_DISCONNECT:
        TLOG_I("In trans layer disconnect");
        ret = disconnect_process(ch, msg->length);
        if (ret != 0) TLOG_E("disconnect process failed:%d", ret);
        break;
    case KIV_TRANS_MSG_LINK_DISCONNECT:
        TLOG_I("in trans layer link disconnect");
        link_disconnect_process();
        break;
    case KIV_TRANS_MSG_CONGESTION: {
        kiv_congestion_info info;
        kiv_congestion_msg_unpack(msg, &info);
        ret = congestion_channel_process(&info);
        if (ret != 0) TLOG_E("[FLOW_CTRL] congestion process failed:%d", ret);
        break;
    }
    case KIV_TRANS_MSG_FLOW_CTRL_TICK:
        ret = flowctrl_channel_process();
        if (ret != 0) TLOG_E("[FLOW_CTRL] flowctrl process failed:%d", ret);
        // Runs even when flow control reported a failure, as the handshakes have no other clock.
        kiv_trans_retransmit_process();
        break;
    case KIV_TRANS_MSG_ABORT:
        abort_process(ch);
        break;
    case KIV_TRANS_MSG_EXIT:
        // There is nothing to do here: the message serves to wake the main thread from its wait so
        // that it looks at main_task_state again.
        TLOG_I("trans layer msgq recv exit msg!");
        break;
    default:
        TLOG_E("%s should not be in here", __FUNCTION__);
        break;
    }
}

static void *kiv_trans_layer_thread(void *arg) {
    (void)arg;
    kiv_trans_layer_state *t = trans();
    // The thread exists from init on but handles no message until kiv_trans_layer_start posts;
    // messages sent before that wait in the queue. stop_threads posts too, so that a thread that
    // was not started can end.
    if (kiv_osal_sema_wait(t->start_sema, KIV_WAIT_FOREVER) != 0) {
        TLOG_E("kiv trans layer thread, wait start sema failed");
        // Reported as stopped so that stop_threads does not sit out its whole poll limit for this
        // thread.
        t->main_task_state.store(KIV_STATE_STOPPED);
        return nullptr;
    }
    t->started.store(1);
    while (t->main_task_state.load() == KIV_STATE_RUN) {
        kiv_layer_msg msg;
        // Set again in each round, because the receive call gets its address and may change it.
        uint32_t len = sizeof(msg);
        memset(&msg, 0, sizeof(msg));
        int32_t ret = kiv_osal_msgq_recv(t->msgq.load(), &msg, &len, KIV_WAIT_FOREVER);
        if (ret != 0) {
            TLOG_E("trans layer recv msg faild");
            // Keeps a queue that fails at once each time from turning the loop into a busy spin.
            kiv_osal_msleep(10);
            continue;
        }
        // Taken after the receive and released at the end of the round, so other threads can reach
        // the list while this one waits for messages.
        std::lock_guard<std::mutex> hold(t->list_mutex);
        kiv_trans_layer_handle_msg(&msg, len);
    }
    t->main_task_state.store(KIV_STATE_STOPPED);
    TLOG_I("trans layer main task exit!");
    return nullptr;
}

// Works after a complete init and after one that broke off, as a handle of 0 means not created.
// The handles are cleared at the end, so a second call finds nothing to do. Both threads must have
// ended before, since they use these objects.
static void release_objects(kiv_trans_layer_state *t) {
    if (t->channel_mutex != 0) kiv_osal_mutex_destroy(t->channel_mutex);
    if (t->start_sema != 0) kiv_osal_sema_destroy(t->start_sema);
    if (t->channel_sema != 0) kiv_osal_sema_destroy(t->channel_sema);
    // The queue is withdrawn from the shared state before it is emptied and destroyed;
    // kiv_trans_wait_answer also takes a queue of 0 as the sign that the layer has gone.
    kiv_msgq_t q = t->msgq.exchange(0);
    if (q != 0 && q == t->own_msgq) {
        // Packets the net layer handed over after the main thread stopped are the pool's again.
        for (;;) {
            kiv_layer_msg msg;
            uint32_t len = sizeof(msg);
            // A wait of 0 ends the loop as soon as the queue is empty.
            if (kiv_osal_msgq_recv(q, &msg, &len, 0) != 0 || len != sizeof(msg)) break;
            // Just these two types carry a pool buffer in data; with others it may be a channel
            // pointer, which must not go to the pool.
            if ((msg.type == KIV_TRANS_MSG_PACKET_IN || msg.type == KIV_TRANS_MSG_PACKET_OUT) && msg.data != 0) {
                kiv_put_buffer((uint8_t *)msg.data);
            }
        }
        kiv_osal_msgq_destroy(q);
    }
    t->own_msgq = 0;
    t->channel_mutex = 0;
    t->start_sema = 0;
    t->channel_sema = 0;
}

static void stop_threads(kiv_trans_layer_state *t) {
    // The stop is set before the threads are woken, otherwise the main thread could handle the
    // exit message, still read RUN and go back to waiting.
    t->main_task_state.store(KIV_STATE_STOP_ASKED);
    t->flow_ctrl_task_state.store(KIV_STATE_STOP_ASKED);
    if (!t->started.load() && t->start_sema != 0) kiv_osal_sema_post(t->start_sema);
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KIV_TRANS_MSG_EXIT;
    int32_t ret = send_msg_to_trans_layer(&msg, sizeof(msg));
    if (ret != 0) TLOG_E("trans layer send exit msg failed:%d", ret);
    for (uint32_t i = 0; i < KIV_TRANS_STOP_POLL_LIMIT; i++) {
        // A task handle of 0 counts as finished, which lets init call this after it failed before
        // creating one or both threads.
        bool mainDone = t->main_task == 0 || t->main_task_state.load() == KIV_STATE_STOPPED;
        bool flowDone = t->flow_ctrl_task == 0 || t->flow_ctrl_task_state.load() == KIV_STATE_STOPPED;
        if (mainDone && flowDone) break;
        kiv_osal_msleep(KIV_TRANS_STOP_POLL_MS);
    }
    if (t->main_task != 0) kiv_osal_task_destroy(t->main_task);
    if (t->flow_ctrl_task != 0) kiv_osal_task_destroy(t->flow_ctrl_task);
    t->main_task = 0;
    t->flow_ctrl_task = 0;
}

int32_t kiv_trans_layer_init(void) {
    kiv_trans_layer_state *t = trans();
    // Handles are cleared before anything is created, because the failure path tells from them
    // what there is to destroy.
    t->msgq.store(0);
    t->main_task = 0;
    t->flow_ctrl_task = 0;
    t->start_sema = 0;
    t->channel_mutex = 0;
    t->channel_sema = 0;
    t->channel_result.store(0);
    t->channel_req_seq = 0;
    t->channel_answer_seq.store(0);
    {
        std::lock_guard<std::mutex> hold(t->list_mutex);
        t->channel_list = nullptr;
        // A new number per start marks channels registered earlier as foreign: of_this_start then
        // refuses their requests and kiv_trans_forget_channel leaves this list alone.
        t->generation++;
    }
    t->started.store(0);
    // Both states are set before the tasks are created; a thread that found anything but RUN would
    // leave its loop at once.
    t->main_task_state.store(KIV_STATE_RUN);
    t->flow_ctrl_task_state.store(KIV_STATE_RUN);

    int32_t ret = kiv_osal_sema_create(&t->start_sema, 0);
    if (ret != 0) {
        TLOG_E("create trans layer task sema failed");
        goto fail;
    }
    ret = kiv_osal_sema_create(&t->channel_sema, 0);
    if (ret != 0) {
        TLOG_E("create trans layer sema failed");
        goto fail;
    }
    ret = kiv_osal_mutex_create(&t->channel_mutex);
    if (ret != 0) {
        TLOG_E("create trans layer channel mutex failed: %d", ret);
        goto fail;
    }
    {
        kiv_msgq_t q = 0;
        ret = kiv_osal_msgq_create(KIV_TRANS_MSGQ_NAME, KIV_TRANS_MSGQ_SIZE, &q);
        if (ret != 0) {
            TLOG_E("create trans layer msgq failed: %d", ret);
            goto fail;
        }
        // Kept apart from msgq so that release_objects can tell that the queue it withdraws is the
        // one created here.
        t->own_msgq = q;
        t->msgq.store(q);
    }
    ret = kiv_osal_task_create("trans layer task", kiv_trans_layer_thread, nullptr, KIV_TRANS_STACK_SIZE,
                               &t->main_task);
    if (ret != 0) {
        TLOG_E("create trans layer task failed");
        t->main_task = 0;
        goto fail;
    }
    ret = kiv_osal_task_create("trans layer flow ctrl task", kiv_trans_layer_flow_ctrl_thread, nullptr,
                               KIV_TRANS_STACK_SIZE, &t->flow_ctrl_task);
    if (ret != 0) {
        TLOG_E("create trans layer flow ctrl task failed");
        t->flow_ctrl_task = 0;
        goto fail;
    }
    // Comes last, when queue and threads exist, because the net layer may hand over packets once
    // it is told.
    ret = kiv_net_layer_update_trans_layer_ready_state(1);
    if (ret != 0) {
        TLOG_E("notify trans layer ready failed");
        goto fail;
    }
    return 0;
fail:
    // Threads first, objects second: the threads still use the semaphore and the queue until they
    // have ended.
    stop_threads(t);
    release_objects(t);
    return ret;
}

int32_t kiv_trans_layer_start(void) {
    kiv_trans_layer_state *t = trans();
    // A start_sema of 0 means that init has not run, has failed, or has been undone by a release.
    if (t->start_sema == 0) {
        TLOG_E("start trans layer failed");
        return KIV_RET_NOT_READY;
    }
    int32_t ret = kiv_osal_sema_post(t->start_sema);
    if (ret != 0) TLOG_E("start trans layer failed");
    return ret;
}

// Gives back the pool buffers a channel holds once nobody reads or writes it any more.
static void drain_channel(kiv_channel_ctx *ch) {
    kiv_clear_msgq(ch->recv_msgq);
    kiv_clear_msgq(ch->send_msgq);
    if (ch->api_mutex == 0) return;
    kiv_osal_mutex_lock(ch->api_mutex);
    // A reader still inside its call may be using the cache table, so it is left alone. The flag
    // is tested and the table cleaned under one hold of api_mutex, so no reader can step in
    // between.
    if (!(ch->busy_ops & KIV_BUSY_READING)) clean_cache_table(ch);
    kiv_osal_mutex_unlock(ch->api_mutex);
}

// Returns those of the asked operations that are running. A channel without an api_mutex counts as
// idle.
static uint8_t busy_ops(kiv_channel_ctx *c, uint8_t ops) {
    if (c->api_mutex == 0) return 0;
    kiv_osal_mutex_lock(c->api_mutex);
    uint8_t busy = c->busy_ops & ops;
    kiv_osal_mutex_unlock(c->api_mutex);
    return busy;
}

// Takes list_mutex anew for each look, so owners can remove their channels between two polls.
// api_mutex is taken while list_mutex is held, here and in drain_channel; code that took them the
// other way round could deadlock.
static bool channels_idle(kiv_trans_layer_state *t) {
    std::lock_guard<std::mutex> hold(t->list_mutex);
    for (kiv_channel_ctx *c = t->channel_list; c != nullptr; c = c->next) {
        if (busy_ops(c, KIV_BUSY_READING | KIV_BUSY_WRITING | KIV_BUSY_ACCEPTING | KIV_BUSY_CONNECTING)) return false;
    }
    return true;
}

// Shuts the layer down in a fixed order: tell blocked threads, end both layer threads, walk the
// list once more, give callers time to leave, then take the buffers back. The semaphores and the
// queue stay until kiv_trans_layer_release_resource.
int32_t kiv_trans_layer_stop_task(void) {
    kiv_trans_layer_state *t = trans();
    // Everyone blocked on a channel hears that it is gone, as after a lost link.
    if (t->msgq.load() != 0 && t->main_task != 0 && t->started.load()) {
        kiv_layer_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = KIV_TRANS_MSG_LINK_DISCONNECT;
        send_msg_to_trans_layer(&msg, sizeof(msg));
    }
    stop_threads(t);
    {
        // The main thread looks for the stop before each message: one busy with an earlier
        // message ends without reaching the notice, or never started. The walk is made here
        // once it is gone; channels it already closed are left as they are.
        std::lock_guard<std::mutex> hold(t->list_mutex);
        link_disconnect_process();
    }
    // The channels stay with their owners; the pool they took buffers from does not. An owner
    // woken above may destroy its channel meanwhile: the lock keeps it out of this walk.
    uint32_t waitFrom = now_ms();
    while (!channels_idle(t) && (uint32_t)(now_ms() - waitFrom) < KIV_TRANS_DRAIN_WAIT_MS) kiv_osal_msleep(10);
    std::lock_guard<std::mutex> hold(t->list_mutex);
    for (kiv_channel_ctx *c = t->channel_list; c != nullptr; c = c->next) {
        drain_channel(c);
        // Also covers listeners, which link_disconnect_process leaves in ACCEPTED.
        set_state(c, KIV_CHL_STATE_DISCONNECTED);
        // A reader or writer held up past the wait is still inside its call, past its look at
        // the state: the drain took its notice, and it would wait out its own time-outs and
        // report one. It hears again that the channel is gone.
        if (busy_ops(c, KIV_BUSY_READING | KIV_BUSY_WRITING)) {
            post_notice(c, __FUNCTION__, ", send disconnect msg to user msgq1 failed",
                        ", send disconnect msg to user msgq2 failed");
        }
    }
    return 0;
}

// To be called after kiv_trans_layer_stop_task. The list is dropped without freeing its channels,
// as they belong to their owners; a later kiv_trans_forget_channel simply finds nothing to unlink.
int32_t kiv_trans_layer_release_resource(void) {
    kiv_trans_layer_state *t = trans();
    release_objects(t);
    std::lock_guard<std::mutex> hold(t->list_mutex);
    t->channel_list = nullptr;
    return 0;
}

// Sends an add or remove request to the main thread and waits for its answer. channel_mutex lets
// one request through at a time, which is why a single result slot and semaphore are enough. It
// must not be called on the main thread, which would then be waiting for itself.
static int32_t registration(kiv_channel_ctx *channel, uint32_t type, const char *fn, uint32_t okAnswer,
                            uint32_t otherAnswer, int32_t otherCode, uint32_t waitMs) {
    kiv_trans_layer_state *t = trans();
    if (channel == nullptr) {
        TLOG_E("%s param is wrong", fn);
        return KIV_RET_PARAM_ERR;
    }
    if (t->channel_mutex == 0 || t->channel_sema == 0) {
        TLOG_E("%s trans layer not ready", fn);
        return KIV_RET_NOT_READY;
    }
    int32_t ret = kiv_osal_mutex_lock(t->channel_mutex);
    if (ret != 0) {
        TLOG_E("%s lock failed %d", fn, ret);
        return ret;
    }
    // The number travels in 16 bits of the message. 0 is skipped because channel_answer_seq starts
    // at 0 and would match before any answer: after 65535 comes 1.
    uint16_t req = (uint16_t)++t->channel_req_seq;
    if (req == 0) req = (uint16_t)++t->channel_req_seq;
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    msg.data = (uintptr_t)channel;
    msg.length = req;
    ret = send_msg_to_trans_layer(&msg, sizeof(msg));
    if (ret != 0) {
        TLOG_E("%s send msg to trans layer failed:%d", fn, ret);
    } else {
        uint32_t start = now_ms();
        for (;;) {
            // The limit covers the whole wait, not one wake-up: with waitMs 1000 and 300 ms gone
            // on a late answer, the next wait gets 700.
            uint32_t spent = now_ms() - start;
            if (spent >= waitMs) {
                ret = KIV_RET_TIMEOUT;
                break;
            }
            ret = kiv_osal_sema_wait(t->channel_sema, waitMs - spent);
            if (ret != 0) break;
            // A different number is the late answer to a request whose caller had given up; its
            // post is used up here and the wait goes on.
            if (t->channel_answer_seq.load() == req) break;
        }
        // A time-out does not take the request back: it may still be in the queue, and the main
        // thread may link or unlink the channel later. The owner cannot conclude from it that the
        // list is unchanged.
        if (ret != 0) {
            TLOG_E("%s wait sema from trans thread failed:%d", fn, ret);
        } else {
            uint32_t answer = t->channel_result.load();
            if (answer == okAnswer) {
                ret = 0;
            } else if (answer == otherAnswer) {
                ret = otherCode;
            } else {
                TLOG_E("%s unknown error happen:%d", fn, answer);
                ret = KIV_RET_FAILED;
            }
        }
    }
    if (kiv_osal_mutex_unlock(t->channel_mutex) != 0) TLOG_E("%s unlock mutex failed", fn);
    return ret;
}

int32_t add_trans_channel_node(kiv_channel_ctx *channel) {
    return registration(channel, KIV_TRANS_MSG_ADD_CHANNEL, __FUNCTION__, KIV_TRANS_CHANNEL_ADDED,
                        KIV_TRANS_CHANNEL_EXISTS, KIV_RET_OCCUPIED, KIV_TRANS_MSG_WAIT_MS);
}

int32_t find_and_remove_trans_channel_node(kiv_channel_ctx *channel) {
    return registration(channel, KIV_TRANS_MSG_REMOVE_CHANNEL, __FUNCTION__, KIV_TRANS_CHANNEL_REMOVED,
                        KIV_TRANS_CHANNEL_MISSING, KIV_RET_INVALID_HANDLE, KIV_TRANS_MSG_WAIT_MS);
}

// Same request as find_and_remove_trans_channel_node, also in the log, but the caller sets how
// long to wait.
int32_t kiv_trans_remove_channel_sure(kiv_channel_ctx *channel, uint32_t waitMs) {
    return registration(channel, KIV_TRANS_MSG_REMOVE_CHANNEL, "find_and_remove_trans_channel_node",
                        KIV_TRANS_CHANNEL_REMOVED, KIV_TRANS_CHANNEL_MISSING, KIV_RET_INVALID_HANDLE, waitMs);
}

// A channel registered with an earlier start of the stack is in no table of this one; a
// request about it would reach the main thread after its owner may have freed it.
static bool of_this_start(kiv_channel_ctx *channel) {
    kiv_channel_rec *rec = kiv_rec(channel);
    return rec->generation == rec->stack->trans.generation;
}

// Posts a numbered request and returns without waiting; the caller passes the number to
// kiv_trans_wait_answer. *req is set before the send, but not when the channel belongs to an
// earlier start.
int32_t kiv_trans_post_request(kiv_channel_ctx *channel, uint32_t type, uint32_t *req) {
    kiv_channel_rec *rec = kiv_rec(channel);
    if (!of_this_start(channel)) return KIV_RET_NOT_READY;
    uint16_t n = (uint16_t)(rec->req_seq.fetch_add(1) + 1);
    // Skips 0 when the 16 bits wrap: 65535 + 1 is cut to 0, and the second step gives 1.
    if (n == 0) n = (uint16_t)(rec->req_seq.fetch_add(1) + 1);
    *req = n;
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    msg.data = (uintptr_t)channel;
    msg.length = n;
    return send_msg_to_trans_layer(&msg, sizeof(msg));
}

int32_t kiv_trans_post_abort(kiv_channel_ctx *channel) {
    // Set before the check below, so the channel is marked as aborted even when no message can be
    // sent for it.
    kiv_rec(channel)->aborted.store(1);
    if (!of_this_start(channel)) return KIV_RET_NOT_READY;
    kiv_layer_msg msg;
    memset(&msg, 0, sizeof(msg));
    // No request number goes along, as abort_process does not answer this message.
    msg.type = KIV_TRANS_MSG_ABORT;
    msg.data = (uintptr_t)channel;
    return send_msg_to_trans_layer(&msg, sizeof(msg));
}

// Sets how often a wait without limit looks up to see whether the layer is still running.
#define KIV_TRANS_WAIT_SLICE_MS 200u

// Waits until the answer to req has reached at least the given step. Waiting in slices bounds the
// total time and lets an endless wait notice a shutdown. With waitMs 500 and no wake-ups the
// slices are 200, 200 and 100 ms.
int32_t kiv_trans_wait_answer(kiv_channel_ctx *channel, uint32_t req, uint32_t step, uint32_t waitMs) {
    kiv_channel_rec *rec = kiv_rec(channel);
    kiv_trans_layer_state *t = &rec->stack->trans;
    uint32_t start = now_ms();
    for (;;) {
        uint32_t slice = KIV_TRANS_WAIT_SLICE_MS;
        if (waitMs != KIV_WAIT_FOREVER) {
            uint32_t spent = now_ms() - start;
            if (spent >= waitMs) return KIV_RET_TIMEOUT;
            if (waitMs - spent < slice) slice = waitMs - spent;
        }
        int32_t ret = kiv_osal_sema_wait(channel->sema, slice);
        if (ret == 0) {
            // Step 2 also satisfies a wait for step 1, as a close may have ended before its first
            // answer was looked at. req is cut to 16 bits because the number came back through a
            // 16-bit message field.
            if (rec->answer_req.load() == (req & 0xFFFFu) && rec->answer_step.load() >= step) return 0;
            continue;  // an answer to an earlier request that gave up
        }
        // Errors other than a slice running out end the wait at once; a time-out just goes round
        // again, where the total limit is checked.
        if (ret != KIV_RET_TIMEOUT) return ret;
        // A wait without limit still ends when the layer that would answer has gone.
        if (waitMs == KIV_WAIT_FOREVER && (t->msgq.load() == 0 || t->main_task_state.load() != KIV_STATE_RUN))
            return KIV_RET_CLOSED;
    }
}

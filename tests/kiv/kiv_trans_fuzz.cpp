// libFuzzer target: the net layer's packet input, the trans layer's handling of arbitrary
// packets for a table of channels in every kind of state, and the reliable and unreliable
// reads of the connected channels, driven without the layers' threads. Each input is a run of
// packets, each a 16-bit length and that many bytes; length bit 15 set hands the packet to the
// net layer, as a link does, otherwise straight to the trans layer. Between packets the layers'
// queues are pumped as their threads would; after the run each connected channel is read until
// its queue is empty, and every pool buffer must be back. Timed waits return at once (nothing
// else runs to post), so the product's time-outs cost nothing here.
#include <cstring>
#include <new>
#include <vector>

#include "kiv/fuzz_env.h"
#include "kiv/internal/kiv_net.h"
#include "kiv/internal/kiv_pool.h"
#include "kiv/kiv_queue.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "kiv/internal/kiv_transfer.h"
#include "kiv/kiv_sys.h"

namespace {

struct Table {
    std::vector<kiv_channel_rec *> recs;
};

kiv_channel_rec *MakeChannel(uint16_t id, uint32_t state, kiv_trans_t type) {
    void *block = kiv_osal_malloc(sizeof(kiv_channel_rec));
    memset(block, 0, sizeof(kiv_channel_rec));
    kiv_channel_rec *rec = new (block) kiv_channel_rec();
    kiv_channel_ctx *c = &rec->ctx;
    rec->stack = kiv_stack_current();
    kiv_osal_msgq_create(KIV_CHANNEL_SND_MSGQ_NAME, KIV_CHANNEL_MSGQ_SIZE, &c->send_msgq);
    kiv_osal_msgq_create(KIV_CHANNEL_RCV_MSGQ_NAME, KIV_CHANNEL_MSGQ_SIZE, &c->recv_msgq);
    kiv_osal_sema_create(&c->sema, 0);
    kiv_osal_mutex_create(&c->close_mutex);
    kiv_osal_mutex_create(&c->api_mutex);
    c->magic = KIV_CHANNEL_MAGIC;
    c->local_channel_id = id;
    c->bound = 1;
    c->state = state;
    c->trans_type = type;
    c->version = KIV_VERSION_CURRENT;
    c->peer_device_type = KIV_DEVICE_BREM;
    c->peer_device_index = 0;
    c->peer_channel_id = (uint16_t)(id + 100);
    rec->peer_known = state == KIV_CHL_STATE_CONNECTED || state == KIV_CHL_STATE_CLOSING ||
                      state == KIV_CHL_STATE_ACCEPT_ACKED;
    return rec;
}

// A listener with its out channel, connected (one reliable, one not), connecting, closing,
// bound and closed channels.
Table &Channels() {
    static Table t = [] {
        Table table;
        const uint32_t states[] = {KIV_CHL_STATE_ACCEPTING,  KIV_CHL_STATE_ACCEPT_ACKED, KIV_CHL_STATE_CONNECTED,
                                   KIV_CHL_STATE_CONNECTING, KIV_CHL_STATE_CLOSING,      KIV_CHL_STATE_BOUND,
                                   KIV_CHL_STATE_DISCONNECTED, KIV_CHL_STATE_ACCEPTED};
        for (uint16_t i = 0; i < 8; i++) {
            table.recs.push_back(MakeChannel((uint16_t)(i + 1), states[i], i % 2 ? KIV_TRANS_UNRELIABLE : KIV_TRANS_RELIABLE));
        }
        // A connected channel of the other kind, so both reads have one.
        table.recs.push_back(MakeChannel(9, KIV_CHL_STATE_CONNECTED, KIV_TRANS_UNRELIABLE));
        return table;
    }();
    return t;
}

void Reset(Table &t) {
    kiv_trans_layer_state &trans = kiv_stack_current()->trans;
    const uint32_t states[] = {KIV_CHL_STATE_ACCEPTING,  KIV_CHL_STATE_ACCEPT_ACKED, KIV_CHL_STATE_CONNECTED,
                               KIV_CHL_STATE_CONNECTING, KIV_CHL_STATE_CLOSING,      KIV_CHL_STATE_BOUND,
                               KIV_CHL_STATE_DISCONNECTED, KIV_CHL_STATE_ACCEPTED,   KIV_CHL_STATE_CONNECTED};
    trans.channel_list = nullptr;
    for (size_t i = 0; i < t.recs.size(); i++) {
        kiv_channel_ctx *c = &t.recs[i]->ctx;
        c->state = states[i];
        c->close_state = c->state == KIV_CHL_STATE_CLOSING ? 1 : 0;
        c->local_channel_id = (uint16_t)(i + 1);
        c->peer_channel_id = (uint16_t)(i + 101);
        c->peer_device_type = KIV_DEVICE_BREM;
        c->peer_device_index = 0;
        c->out_channel = nullptr;
        c->parent_channel = nullptr;
        c->trans_type = i % 2 || i == 8 ? KIV_TRANS_UNRELIABLE : KIV_TRANS_RELIABLE;
        c->version = KIV_VERSION_CURRENT;
        c->send_seq_num = 0;
        c->recv_seq_num = 0;
        c->recv_table_count = 0;
        kiv_channel_rec *rec = t.recs[i];
        rec->recv_mid_message = 0;
        rec->left_ends_message = 0;
        rec->aborted.store(0);
        c->next = i + 1 < t.recs.size() ? &t.recs[i + 1]->ctx : nullptr;
    }
    t.recs[0]->ctx.out_channel = &t.recs[1]->ctx;
    t.recs[1]->ctx.parent_channel = &t.recs[0]->ctx;
    trans.channel_list = &t.recs[0]->ctx;
}

// The layers' queues, made as their init would make them, without their threads.
void MakeQueues() {
    kiv_stack *stack = kiv_stack_current();
    stack->net.machine_type = KIV_DEVICE_ULKA;
    stack->net.machine_index = 0;
    if (kiv_osal_msgq_create(KIV_NET_MSGQ_NAME, KIV_NET_MSGQ_SIZE, &stack->net.msgq) != KIV_RET_SUCCESS) abort();
    kiv_msgq_t q = 0;
    if (kiv_osal_msgq_create(KIV_TRANS_MSGQ_NAME, KIV_TRANS_MSGQ_SIZE, &q) != KIV_RET_SUCCESS) abort();
    stack->trans.msgq.store(q);
}

// Hands every queued message to its layer, as the layers' threads do, until both are quiet.
void Pump() {
    kiv_stack *stack = kiv_stack_current();
    for (int round = 0; round < 1024; round++) {
        bool any = false;
        kiv_layer_msg msg;
        uint32_t len = sizeof(msg);
        while (kiv_osal_msgq_recv(stack->net.msgq, &msg, &len, 0) == KIV_RET_SUCCESS) {
            kiv_net_layer_handle_msg(&msg);
            len = sizeof(msg);
            any = true;
        }
        len = sizeof(msg);
        while (kiv_osal_msgq_recv(stack->trans.msgq.load(), &msg, &len, 0) == KIV_RET_SUCCESS) {
            kiv_trans_layer_handle_msg(&msg, len);
            len = sizeof(msg);
            any = true;
        }
        if (!any) return;
    }
    abort();  // the layers keep posting to each other
}

// Reads what a connected channel was given. A closing notice after the packets ends the read
// that would otherwise wait for more, as a close by the peer does.
void ReadAll(kiv_channel_ctx *c) {
    uint32_t queued = 0;
    if (kiv_osal_msgq_get_count(c->recv_msgq, &queued) != KIV_RET_SUCCESS || queued == 0) return;
    kiv_layer_msg closed;
    memset(&closed, 0, sizeof(closed));
    closed.type = KIV_CHANNEL_MSG_DISCONNECTED;
    if (kiv_osal_msgq_send(c->recv_msgq, &closed, sizeof(closed), 0) != KIV_RET_SUCCESS) return;
    static std::vector<uint8_t> buffer(64 * 1024);
    const uint32_t sizes[] = {1, 100, 1000, 4000, 64 * 1024};
    for (int i = 0; i < 64; i++) {
        // Exactly the room the read is given, so a write past it is seen.
        std::vector<uint8_t> room(sizes[i % 5]);
        uint32_t got = 0;
        int32_t ret = c->trans_type == KIV_TRANS_RELIABLE
                          ? kiv_recv_data_reliable(c, room.data(), (uint32_t)room.size(), &got)
                          : kiv_recv_data_unreliable(c, room.data(), (uint32_t)room.size(), &got);
        if (got > room.size()) abort();
        Pump();
        if (kiv_osal_msgq_get_count(c->recv_msgq, &queued) != KIV_RET_SUCCESS) abort();
        if (queued == 0 && c->left_data == nullptr) break;
        (void)ret;
    }
    (void)buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    kiv_test::SetupInstantWaits();
    static const bool pool = kiv_init_buffer() == KIV_RET_SUCCESS;
    if (!pool) abort();
    static const bool queues = (MakeQueues(), true);
    (void)queues;
    Table &t = Channels();
    Reset(t);
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint16_t len = (uint16_t)(bytes[pos] | (bytes[pos + 1] << 8));
        const bool viaNet = (len & 0x8000) != 0;
        len &= 0x7FFF;
        pos += 2;
        if (len > size - pos) len = (uint16_t)(size - pos);
        if (len > KIV_POOL_BLOCK_SIZE) len = KIV_POOL_BLOCK_SIZE;
        uint8_t *buf = kiv_get_buffer(len == 0 ? 1 : len, 0);
        if (buf == nullptr) abort();
        memcpy(buf, bytes + pos, len);
        pos += len;
        kiv_layer_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.data = reinterpret_cast<uintptr_t>(buf);
        msg.length = len;
        if (viaNet) {
            msg.type = KIV_NET_MSG_PACKET_IN;
            kiv_net_layer_handle_msg(&msg);
        } else {
            msg.type = KIV_TRANS_MSG_PACKET_IN;
            kiv_trans_layer_handle_msg(&msg, sizeof(msg));
        }
        Pump();
    }
    kiv_trans_retransmit_process();
    Pump();
    for (kiv_channel_rec *r : t.recs) {
        if (r->ctx.state == KIV_CHL_STATE_CONNECTED) ReadAll(&r->ctx);
    }
    for (kiv_channel_rec *r : t.recs) {
        kiv_clear_msgq(r->ctx.recv_msgq);
        kiv_clear_msgq(r->ctx.send_msgq);
        while (kiv_osal_sema_wait(r->ctx.sema, 0) == 0) {
        }
        clean_cache_table(&r->ctx);
        if (r->ctx.left_data != nullptr) {
            kiv_osal_free(r->ctx.left_data);
            r->ctx.left_data = nullptr;
        }
    }
    uint32_t whole = 0, sub = 0;
    kiv_pool_get_in_use(&whole, &sub);
    if (whole + sub != 0) abort();
    return 0;
}

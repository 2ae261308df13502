// libFuzzer target: the trans layer's handling of arbitrary packets for a table of channels in
// every kind of state, driven without its threads. Each input is a run of packets, each a
// 16-bit length and that many bytes. After every input the channels' queues are drained and
// every pool buffer must be back.
#include <cstring>
#include <new>
#include <vector>

#include "fuzz_env.h"
#include "kiv/kiv_pool.h"
#include "kiv/kiv_stack.h"
#include "kiv/kiv_trans.h"
#include "kiv/kiv_transfer.h"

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

// A listener with its out channel, connected, connecting, closing, bound and closed channels.
Table &Channels() {
    static Table t = [] {
        Table table;
        const uint32_t states[] = {KIV_CHL_STATE_ACCEPTING,  KIV_CHL_STATE_ACCEPT_ACKED, KIV_CHL_STATE_CONNECTED,
                                   KIV_CHL_STATE_CONNECTING, KIV_CHL_STATE_CLOSING,      KIV_CHL_STATE_BOUND,
                                   KIV_CHL_STATE_DISCONNECTED, KIV_CHL_STATE_ACCEPTED};
        for (uint16_t i = 0; i < 8; i++) {
            table.recs.push_back(MakeChannel((uint16_t)(i + 1), states[i], i % 2 ? KIV_TRANS_UNRELIABLE : KIV_TRANS_RELIABLE));
        }
        return table;
    }();
    return t;
}

void Reset(Table &t) {
    kiv_trans_layer_state &trans = kiv_stack_current()->trans;
    const uint32_t states[] = {KIV_CHL_STATE_ACCEPTING,  KIV_CHL_STATE_ACCEPT_ACKED, KIV_CHL_STATE_CONNECTED,
                               KIV_CHL_STATE_CONNECTING, KIV_CHL_STATE_CLOSING,      KIV_CHL_STATE_BOUND,
                               KIV_CHL_STATE_DISCONNECTED, KIV_CHL_STATE_ACCEPTED};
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
        c->next = i + 1 < t.recs.size() ? &t.recs[i + 1]->ctx : nullptr;
    }
    t.recs[0]->ctx.out_channel = &t.recs[1]->ctx;
    t.recs[1]->ctx.parent_channel = &t.recs[0]->ctx;
    trans.channel_list = &t.recs[0]->ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    kivfuzz::Setup();
    static const bool pool = kiv_init_buffer() == KIV_RET_SUCCESS;
    if (!pool) abort();
    Table &t = Channels();
    Reset(t);
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint16_t len = (uint16_t)(bytes[pos] | (bytes[pos + 1] << 8));
        pos += 2;
        if (len > size - pos) len = (uint16_t)(size - pos);
        if (len > KIV_POOL_BLOCK_SIZE) len = KIV_POOL_BLOCK_SIZE;
        uint8_t *buf = kiv_get_buffer(len == 0 ? 1 : len, 0);
        if (buf == nullptr) abort();
        memcpy(buf, bytes + pos, len);
        pos += len;
        kiv_layer_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = KIV_TRANS_MSG_PACKET_IN;
        msg.data = reinterpret_cast<uintptr_t>(buf);
        msg.length = len;
        kiv_trans_layer_handle_msg(&msg, sizeof(msg));
    }
    kiv_trans_retransmit_process();
    for (kiv_channel_rec *r : t.recs) {
        kiv_clear_msgq(r->ctx.recv_msgq);
        kiv_clear_msgq(r->ctx.send_msgq);
        while (kiv_osal_sema_wait(r->ctx.sema, 0) == 0) {
        }
    }
    uint32_t whole = 0, sub = 0;
    kiv_pool_get_in_use(&whole, &sub);
    if (whole + sub != 0) abort();
    return 0;
}

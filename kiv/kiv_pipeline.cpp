/*
 * Keeps one shared table of message pipelines, keyed by slot and id, and wraps the channel calls
 * that move data through them. accept, connect, create and destroy first make sure through
 * checkEntry that the stack runs, and channel calls are made outside the table lock. accept and
 * connect put a connected channel into a pipeline, sendData and recvData need that channel, and
 * close, disconnect, destroy and the destructors give it back. Entries belong to a slot and not to
 * one object, so managers with the same slot share them.
 */
#include "kiv/kiv_pipeline.h"

#include <thread>
#include <vector>

#include "kiv/internal/kiv_channel.h"
#include "kiv/internal/kiv_entry.h"
#include "kiv/internal/kiv_stack.h"
#include "kiv/internal/kiv_trans.h"
#include "link/internal/command.h"
#include "link/log.h"

namespace KRO {
namespace ULKA {

namespace {
// Lies outside the SlotType values 0 to 2, so a server key never equals a client key with the same
// id.
const uint32_t kServerSlot = 0xFFFFu;
const int kConnectTries = 10;
}  // namespace

std::map<KivPipelineManagerBase::PipelineKey, KivPipeline *> KivPipelineManagerBase::pipelineMap;
std::mutex KivPipelineManagerBase::pipelineMapMutex;
std::atomic<uint16_t> KivPipelineManagerBase::kivObjectCnt{0};
std::atomic<uint32_t> KivPipelineManagerBase::managerCount{0};

// Translates the negative results of the channel calls as well as their success code. A code
// without a case of its own becomes KIV_UNKNOWN_ERR, so a new channel code needs a case here to
// stay distinguishable.
KIV::KivErrCode KIV::getKivErrCode(int code) {
    switch (code) {
    case KIV_RET_SUCCESS:
        return KIV_PASSED;
    case KIV_RET_FAILED:
        return KIV_FAILED;
    case KIV_RET_CRC_ERR:
        return KIV_CRC;
    case KIV_RET_PARAM_ERR:
        return KIV_PARM;
    case KIV_RET_NO_MEMORY:
        return KIV_NOMEM;
    case KIV_RET_NOT_READY:
        return KIV_NOTREADY;
    case KIV_RET_SEND_ERR:
        return KIV_SEND;
    case KIV_RET_RECV_ERR:
        return KIV_RECV;
    case KIV_RET_TIMEOUT:
        return KIV_TIMEOUT;
    case KIV_RET_BUSY:
        return KIV_RESBUSY;
    case KIV_RET_OCCUPIED:
        return KIV_RESOCCUPIED;
    case KIV_RET_CLOSED:
        return KIV_CONNECTIONCLOSE;
    case KIV_RET_NOT_IMPLEMENTED:
        return KIV_NOTIMPLEMENT;
    default:
        return KIV_UNKNOWN_ERR;
    }
}

KivPipeline::KivPipeline(KIV::PipelineID id, KIV::PipelineType type) : channelHandle(nullptr), id(id), type(type) {}

// The channel call returns one number for two things: below zero it is an error code, otherwise
// the byte count. A result of 12 sets *sent to 12 and returns KIV_PASSED; on an error *sent keeps
// its old value.
KIV::KivErrCode KivPipeline::sendData(const DataPackType &data, uint32_t *sent) {
    // The handle is null for a pipeline that create made but connect has not yet filled, and again
    // after disconnect.
    if (channelHandle == nullptr) return KIV::KIV_UNKNOWN_ERR;
    int32_t ret = kiv_write_channel(channelHandle, data.data, data.length);
    if (ret < 0) return KIV::getKivErrCode(ret);
    if (sent != nullptr) *sent = (uint32_t)ret;
    return KIV::KIV_PASSED;
}

KIV::KivErrCode KivPipeline::recvData(const DataPackType &data, uint32_t *received) {
    if (channelHandle == nullptr) return KIV::KIV_UNKNOWN_ERR;
    // At most data.length bytes fit into the caller's buffer, which must stay valid while the call
    // blocks.
    int32_t ret = kiv_read_channel(channelHandle, data.data, data.length);
    if (ret < 0) return KIV::getKivErrCode(ret);
    if (received != nullptr) *received = (uint32_t)ret;
    return KIV::KIV_PASSED;
}

// A channel this side no longer uses: closed when it is connected, then given back.
static void drop_channel(kiv_channel_handle_t handle) {
    // Pipelines that were never connected, or were disconnected, reach this point with no channel.
    if (handle == nullptr) return;
    kiv_close_channel(handle);
    kiv_destroy_channel(handle);
}

KivPipelineManagerBase::KivPipelineManagerBase() : mapSlot(kServerSlot) { managerCount.fetch_add(1); }

// Derived destructors run before this one, so their releaseAll has closed the channels while the
// stack is still up. fetch_sub returns the count before the subtraction, hence the comparison with
// 1.
KivPipelineManagerBase::~KivPipelineManagerBase() {
    // The last manager takes the stack down; any other leaves it to the rest.
    if (managerCount.fetch_sub(1) == 1) {
        uint16_t started = 1;
        // Succeeds only if a manager started the stack. With a stack started elsewhere the count
        // is still 0, the exchange fails and the task is left alone.
        if (kivObjectCnt.compare_exchange_strong(started, 0)) {
            UlkaCommand_DestroyKivTask();
            ULKA_STATUS("KIV background task now is deleted.");
        }
    }
}

void KivPipelineManagerBase::checkEntry() {
    if (kivObjectCnt.load() != 0) return;
    // A stack that runs already (built by its owner) is used as it is and not stopped here.
    if (kiv_stack_current()->trans.msgq.load() != 0) return;
    uint16_t idle = 0;
    // Several threads can get past the checks above, but just one of them changes 0 to 1 and goes
    // on to create the task.
    if (!kivObjectCnt.compare_exchange_strong(idle, 1)) return;
    UlkaCommand_RegKivStack(kiv_ulka_init, kiv_ulka_deinit);
    UlkaCommand_CreateKivTask();
}

// The lock covers the lookup only. The returned pointer stays usable until close, destroy or
// releaseAll deletes the pipeline, so callers must not run those for the same id meanwhile.
KivPipeline *KivPipelineManagerBase::find(KIV::PipelineID id) {
    std::lock_guard<std::mutex> lock(pipelineMapMutex);
    auto it = pipelineMap.find(PipelineKey(mapSlot, id));
    return it == pipelineMap.end() ? nullptr : it->second;
}

// Removes the table entry alone; the pipeline object and its channel remain for the caller to
// free.
void KivPipelineManagerBase::erase(KIV::PipelineID id) {
    std::lock_guard<std::mutex> lock(pipelineMapMutex);
    pipelineMap.erase(PipelineKey(mapSlot, id));
}

KIV::KivErrCode KivPipelineManagerBase::create(KIV::PipelineID id, KivPipeline *&pipeline) {
    return create(id, KIV::UNRELIABLE, pipeline);
}

// The type counts only for a new pipeline; an existing one is returned with the type it was made
// with. A new pipeline has no channel yet.
KIV::KivErrCode KivPipelineManagerBase::create(KIV::PipelineID id, KIV::PipelineType type, KivPipeline *&pipeline) {
    checkEntry();
    // Held from the lookup to the insertion, so two threads asking for the same id get the same
    // object instead of making two.
    std::lock_guard<std::mutex> lock(pipelineMapMutex);
    auto it = pipelineMap.find(PipelineKey(mapSlot, id));
    if (it != pipelineMap.end()) {
        pipeline = it->second;
        return KIV::KIV_PASSED;
    }
    KivPipeline *made = new (std::nothrow) KivPipeline(id, type);
    if (made == nullptr) return KIV::KIV_NOMEM;
    pipelineMap[PipelineKey(mapSlot, id)] = made;
    pipeline = made;
    return KIV::KIV_PASSED;
}

// An unknown id counts as success, unlike in KivServer::close. Pointers to the pipeline handed out
// earlier are invalid afterwards.
KIV::KivErrCode KivPipelineManagerBase::destroy(KIV::PipelineID id) {
    checkEntry();
    KivPipeline *pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lock(pipelineMapMutex);
        auto it = pipelineMap.find(PipelineKey(mapSlot, id));
        if (it == pipelineMap.end()) return KIV::KIV_PASSED;
        pipeline = it->second;
        // Once the entry is gone no other thread can find the pipeline, so its channel can be
        // closed without holding the table lock.
        pipelineMap.erase(it);
    }
    drop_channel(pipeline->channelHandle);
    delete pipeline;
    return KIV::KIV_PASSED;
}

void KivPipelineManagerBase::releaseAll() {
    std::vector<KivPipeline *> mine;
    {
        std::lock_guard<std::mutex> lock(pipelineMapMutex);
        for (auto it = pipelineMap.begin(); it != pipelineMap.end();) {
            // With keys (1,5), (2,5) and (0xFFFF,5), a client on slot 1 takes out only the first.
            // erase returns the next iterator, which keeps the loop valid.
            if (it->first.first == mapSlot) {
                mine.push_back(it->second);
                it = pipelineMap.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (KivPipeline *p : mine) {
        drop_channel(p->channelHandle);
        delete p;
    }
}

KivServer::KivServer() : vehicle(nullptr) { mapSlot = kServerSlot; }

// Accepted channels go first, then the listening ones they came from. This must happen here
// because the base destructor may stop the stack.
KivServer::~KivServer() {
    releaseAll();
    std::lock_guard<std::mutex> lock(listenersMutex);
    for (auto &l : listeners) kiv_destroy_channel(l.second);
    listeners.clear();
}

// Accepts one peer per id: while a pipeline for the id is in the table the call is refused, and
// close makes the id available again. The listener outlives each accepted pipeline, so creating
// and binding are normally needed only once per id.
KIV::KivErrCode KivServer::accept(KIV::PipelineID id, KIV::PipelineType type, KivPipeline *&pipeline) {
    checkEntry();
    ULKA_STATUS("/*! 0.Find whether the pipeline object is existed or not */");
    if (find(id) != nullptr) return KIV::KIV_RESOCCUPIED;
    kiv_channel_handle_t listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(listenersMutex);
        auto it = listeners.find(id);
        if (it != listeners.end()) listener = it->second;
    }
    // A kept listener is reused only while its record carries the channel magic; otherwise a new
    // one is bound and replaces it in the table.
    if (listener != nullptr && kiv_load(&((kiv_channel_ctx *)listener)->magic) != KIV_CHANNEL_MAGIC) listener = nullptr;
    if (listener == nullptr) {
        ULKA_STATUS("/*! 1.Create handler for binding */");
        int32_t ret = kiv_create_channel(&listener, type == KIV::RELIABLE ? KIV_TRANS_RELIABLE : KIV_TRANS_UNRELIABLE);
        if (ret != 0) {
            ULKA_ERROR("KIV create channel failed");
            return KIV::getKivErrCode(ret);
        }
        ULKA_STATUS("/*! 2.Do binding */");
        ret = kiv_bind_channel(listener, id);
        if (ret != 0) {
            ULKA_ERROR("KIV Pipeline bind failed");
            // The handle is not in listeners yet, so nothing else would free it.
            kiv_destroy_channel(listener);
            return KIV::getKivErrCode(ret);
        }
        std::lock_guard<std::mutex> lock(listenersMutex);
        // Stored before accepting, so a failed accept leaves the bound listener ready for the next
        // call.
        listeners[id] = listener;
    }
    ULKA_STATUS("/*! 3.Do accepting */");
    ULKA_STATUS("Do accepting blocking for channel [%d] ...", id);
    kiv_channel_handle_t connected = nullptr;
    // Blocks with neither mutex held, so other ids can be accepted, closed or looked up from other
    // threads in the meantime.
    int32_t ret = kiv_accept_channel(listener, &connected);
    if (ret != 0) {
        ULKA_ERROR("KIV accept failed");
        return KIV::getKivErrCode(ret);
    }
    ULKA_STATUS("/*! 4.Accept finished */");
    KivPipeline *made = new (std::nothrow) KivPipeline(id, type);
    if (made == nullptr) {
        // Without a pipeline object nobody would own the new connection, so it is closed at once.
        drop_channel(connected);
        return KIV::KIV_NOMEM;
    }
    made->channelHandle = connected;
    {
        std::lock_guard<std::mutex> lock(pipelineMapMutex);
        pipelineMap[PipelineKey(mapSlot, id)] = made;
    }
    pipeline = made;
    ULKA_STATUS("KIV channel [%d] accepted success", id);
    return KIV::KIV_PASSED;
}

// Ends the accepted pipeline but keeps the listener for the id. The pipeline is deleted even when
// closing the channel fails; the close result is still what the caller gets.
KIV::KivErrCode KivServer::close(KIV::PipelineID id) {
    KivPipeline *pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lock(pipelineMapMutex);
        auto it = pipelineMap.find(PipelineKey(mapSlot, id));
        if (it == pipelineMap.end()) return KIV::KIV_PARM;
        pipeline = it->second;
        if (pipeline == nullptr) return KIV::KIV_UNKNOWN_ERR;
        pipelineMap.erase(it);
    }
    checkEntry();
    ULKA_STATUS("Trying to close pipeline channel_id : %d", id);
    int32_t ret = kiv_close_channel(pipeline->channelHandle);
    ULKA_STATUS("Result of close pipeline channel_id:%d : %d", id, ret);
    kiv_destroy_channel(pipeline->channelHandle);
    delete pipeline;
    return KIV::getKivErrCode(ret);
}

KivClient::KivClient(KIV::SlotType slot) : vehicle(nullptr), slot(slot) { mapSlot = slot; }

KivClient::~KivClient() { releaseAll(); }

// Reuses the pipeline of an earlier connect, so pointers to it stay valid while its channel is
// replaced.
KIV::KivErrCode KivClient::connect(KIV::PipelineID id, KIV::PipelineType type, KivPipeline *&pipeline) {
    checkEntry();
    KivPipeline *p = find(id);
    if (p == nullptr) {
        KIV::KivErrCode made = create(id, type, p);
        if (made != KIV::KIV_PASSED) {
            ULKA_ERROR("KIV Pipeline create failed");
            return made;
        }
    }
    // Set before the first try, so the caller receives the pipeline even when connecting fails; it
    // then has no channel and sendData returns KIV_UNKNOWN_ERR.
    pipeline = p;
    // A channel from an earlier connect is closed and given back first.
    drop_channel(p->channelHandle);
    p->channelHandle = nullptr;
    kiv_channel_handle_t handle = nullptr;
    int32_t ret = kiv_create_channel(&handle, type == KIV::UNRELIABLE ? KIV_TRANS_UNRELIABLE : KIV_TRANS_RELIABLE);
    if (ret != 0) {
        ULKA_ERROR("KIV create channel failed");
        return KIV::getKivErrCode(ret);
    }
    p->channelHandle = handle;
    // Success on the third try means two sleeps. When every try fails, ret holds the code of the
    // tenth, and that is what the caller sees.
    for (int i = 0; i < kConnectTries; i++) {
        ULKA_STATUS("Trying to connect pipeline slot : %d, channel_id : %d", slot, id);
        ret = kiv_connect_channel(handle, KIV_DEVICE_BREM, (uint8_t)slot, id);
        ULKA_STATUS("Result of connecting pipeline (slot:%d, channel_id:%d) : %d", slot, id, ret);
        if (ret == 0) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (ret != 0) {
        ULKA_ERROR("Connect Kiv Channel failed, destroy kiv channel");
        kiv_destroy_channel(handle);
        p->channelHandle = nullptr;
    }
    return KIV::getKivErrCode(ret);
}

// Starts no connection: the callback runs at once, on the calling thread, with a null pipeline.
void KivClient::connect(KIV::PipelineID id, KIV::PipelineType type, ConnectCallback callback, void *userData) {
    (void)id;
    (void)type;
    if (callback != nullptr) callback(KIV::KIV_NOTIMPLEMENT, nullptr, userData);
}

KIV::KivErrCode KivClient::disconnect(KIV::PipelineID id) {
    checkEntry();
    KivPipeline *p = find(id);
    // A second disconnect in a row ends here, because the first one cleared the handle.
    if (p == nullptr || p->channelHandle == nullptr) return KIV::KIV_PARM;
    ULKA_STATUS("Trying to disconnect pipeline slot : %d, channel_id : %d", slot, id);
    int32_t ret = kiv_close_channel(p->channelHandle);
    ULKA_STATUS("Result of disconnecting pipeline (slot:%d, channel_id:%d) : %d", slot, id, ret);
    // The pipeline stays for the next connect; its closed channel goes.
    kiv_destroy_channel(p->channelHandle);
    p->channelHandle = nullptr;
    return KIV::getKivErrCode(ret);
}

void KivClient::disconnect(KIV::PipelineID id, DisconnectCallback callback, void *userData) {
    (void)id;
    if (callback != nullptr) callback(KIV::KIV_NOTIMPLEMENT, userData);
}

}  // namespace ULKA
}  // namespace KRO

// Pipelines: a KivServer accepts the pipelines that peers open towards this device, a KivClient
// opens pipelines to the payload device in one payload slot, and each open pipeline is a
// KivPipeline that sends and receives whole messages. The first pipeline operation starts the
// pipeline stack; it stops again with the last manager object.
#ifndef KIV_PIPELINE_H
#define KIV_PIPELINE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "kiv/kiv_queue.h"

namespace KRO {
namespace ULKA {

class Vehicle;

namespace KIV {

typedef uint16_t PipelineID;

enum PipelineType : uint32_t {
    RELIABLE = 0,
    UNRELIABLE = 1,
};

enum SlotType : uint32_t {
    SLOT_0 = 0,
    SLOT_1 = 1,
    SLOT_2 = 2,
};

enum KivErrCode : uint32_t {
    KIV_PASSED = 0,
    KIV_FAILED = 1,
    KIV_CRC = 2,
    KIV_PARM = 3,
    KIV_NOMEM = 4,
    KIV_NOTREADY = 5,
    KIV_SEND = 6,
    KIV_RECV = 7,
    KIV_TIMEOUT = 8,
    KIV_RESBUSY = 9,
    KIV_RESOCCUPIED = 10,
    KIV_CONNECTIONCLOSE = 11,
    KIV_NOTIMPLEMENT = 12,
    KIV_UNKNOWN_ERR = 13,
};

// The pipeline code of a channel API result.
KivErrCode getKivErrCode(int code);

}  // namespace KIV

class KivPipeline {
public:
    struct DataPackType {
        uint8_t *data;
        uint32_t length;
    };

    KivPipeline(KIV::PipelineID id, KIV::PipelineType type);

    // Blocks until the message is out (or has failed); *sent is the bytes sent.
    KIV::KivErrCode sendData(const DataPackType &data, uint32_t *sent);
    // Blocks until a message (or the part that fits) has arrived; *received is its length.
    KIV::KivErrCode recvData(const DataPackType &data, uint32_t *received);
    KIV::PipelineID getId() const { return id; }
    KIV::PipelineType getType() const { return type; }

    kiv_channel_handle_t channelHandle;

private:
    KIV::PipelineID id;
    KIV::PipelineType type;
};

class KivPipelineManagerBase {
public:
    KivPipelineManagerBase();
    ~KivPipelineManagerBase();

    // Makes the pipeline of `id` in this manager's table (an existing one stays).
    KIV::KivErrCode create(KIV::PipelineID id, KivPipeline *&pipeline);
    KIV::KivErrCode create(KIV::PipelineID id, KIV::PipelineType type, KivPipeline *&pipeline);
    // Forgets the pipeline of `id`, closing and destroying its channel.
    KIV::KivErrCode destroy(KIV::PipelineID id);
    // Starts the pipeline stack unless it runs already.
    void checkEntry();

    // Every manager's pipelines, by (slot, id): a server's and each client's ids are apart.
    typedef std::pair<uint32_t, KIV::PipelineID> PipelineKey;
    static std::map<PipelineKey, KivPipeline *> pipelineMap;
    static std::mutex pipelineMapMutex;
    // 1 once a manager has started the stack.
    static std::atomic<uint16_t> kivObjectCnt;
    // Manager objects alive; the last one to go stops the stack.
    static std::atomic<uint32_t> managerCount;

protected:
    // The slot under which this manager keeps its pipelines.
    uint32_t mapSlot;
    KivPipeline *find(KIV::PipelineID id);
    void erase(KIV::PipelineID id);
    // Closes and destroys every channel this manager holds and empties its part of the map.
    void releaseAll();
};

class KivServer : public KivPipelineManagerBase {
public:
    KivServer();
    ~KivServer();
    // Blocks until a peer has connected to `id`.
    KIV::KivErrCode accept(KIV::PipelineID id, KIV::PipelineType type, KivPipeline *&pipeline);
    KIV::KivErrCode close(KIV::PipelineID id);

    Vehicle *vehicle;

private:
    // One listening channel per id, kept for the next accept on it.
    std::map<KIV::PipelineID, kiv_channel_handle_t> listeners;
    std::mutex listenersMutex;
};

class KivClient : public KivPipelineManagerBase {
public:
    typedef void (*ConnectCallback)(KIV::KivErrCode code, KivPipeline *pipeline, void *userData);
    typedef void (*DisconnectCallback)(KIV::KivErrCode code, void *userData);

    explicit KivClient(KIV::SlotType slot);
    ~KivClient();
    // Up to ten tries, a second apart.
    KIV::KivErrCode connect(KIV::PipelineID id, KIV::PipelineType type, KivPipeline *&pipeline);
    void connect(KIV::PipelineID id, KIV::PipelineType type, ConnectCallback callback, void *userData);
    KIV::KivErrCode disconnect(KIV::PipelineID id);
    void disconnect(KIV::PipelineID id, DisconnectCallback callback, void *userData);

    Vehicle *vehicle;

private:
    KIV::SlotType slot;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // KIV_PIPELINE_H

/*
 * Answers the aircraft's identity and policy file commands over USB ACM and keeps asking for a
 * policy update until the aircraft confirms one. The constructor registers the two handlers, waits
 * a limited time for a first update if USB is plugged in, then starts a background task that
 * repeats the request whenever needed. An update spans several messages: requestUpdate only asks
 * for it, then the aircraft calls back for the file's size and digest, for its data and finally
 * with a verdict. That verdict sets the policyUpdated flag, which a failed connection check
 * clears. The task and the object share this flag through a separately allocated TaskState, which
 * the destructor releases through stopTaskOrHandOver.
 */
#include "vehicle/firewall.h"

#include <cstring>

#include "link/linker.h"
#include "link/log.h"
#include "link/internal/md5.h"
#include "link/request.h"
#include "link/internal/ulka_le.h"
#include "vehicle/command_set.h"
#include "vehicle/internal/policy_file.h"
#include "vehicle/internal/task_handover.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint8_t kFirewallDevice = 0x27;
constexpr uint32_t kCheckTimeoutMs = 300;
constexpr uint16_t kCheckRetries = 3;
constexpr uint32_t kRequestTimeoutMs = 1000;
constexpr uint16_t kRequestRetries = 0;
constexpr int kStartupTries = 15;
constexpr uint32_t kStartupWaitMs = 1000;
constexpr uint32_t kTaskPeriodMs = 500;
constexpr uint32_t kRequestPeriodMs = 1000;
constexpr size_t kMaxChunk = kPolicyFileSize - 1;  // the aircraft reads the file in two parts at least
constexpr uint8_t kRetCodeOk = 0;
constexpr uint8_t kRetCodeBadRange = 5;
constexpr size_t kMaxReplySize = 1024;
constexpr size_t kNonceSize = sizeof(kro_sdk_id_verification_req);
constexpr size_t kDataRspHeadSize = sizeof(kro_sdk_upload_policy_data_rsp);

// The engine keeps a pointer to the items of a registered table, so the items that name this
// object are written only while the constant table without handlers is registered instead.
T_RecvCmdItem s_firewallOffItems[2] = {
    {0, 0, V1ProtocolCMD::BREM::IDVerification[0], V1ProtocolCMD::BREM::IDVerification[1], MASK_HOST_DEVICE_SET_ID,
     nullptr, nullptr},
    {0, 0, V1ProtocolCMD::BREM::uploadPolicyFile[0], V1ProtocolCMD::BREM::uploadPolicyFile[1],
     MASK_HOST_DEVICE_SET_ID, nullptr, nullptr},
};
// Shared by all Firewall objects, so the last one to register receives the callbacks.
T_RecvCmdItem s_firewallOnItems[2] = {s_firewallOffItems[0], s_firewallOffItems[1]};

bool registerItems(Linker *linker, T_RecvCmdItem *items) {
    T_RecvCmdHandle handle;
    handle.cmdList = items;
    handle.protoType = PROTOCOL_V1;
    // Must match the length of both item arrays, as the pointer parameter carries no size.
    handle.cmdCount = 2;
    return linker->registerCmdHandler(&handle);
}

// Only the aircraft's firewall device, behind the USB ACM link, is answered: the same commands
// on another channel or from another device behind the link are not the firewall's.
bool fromAcm(const T_CmdInfo *cmdInfo) {
    return cmdInfo->channelId == USB_ACM_CHANNEL_ID && cmdInfo->sender == kFirewallDevice;
}

void md5Of(const uint8_t *data, uint32_t len, uint8_t (&digest)[16]) {
    MD5_CTX ctx;
    UlkaMd5_Init(&ctx);
    UlkaMd5_Update(&ctx, data, len);
    UlkaMd5_Final(&ctx, digest);
}

// Shared by both outgoing requests; cmd must hold at least two bytes, which go into the request in
// that order.
T_CmdInfo firewallRequest(Linker *linker, const uint8_t *cmd, uint32_t dataLen) {
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker->getLocalSenderId(), kFirewallDevice, cmd[0], cmd[1],
                                      dataLen, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    info.protoType = PROTOCOL_V1;
    return info;
}

// Without a link the answer counts as not sent.
E_UlkaStat sendAnswer(Linker *linker, const T_CmdInfo *cmdInfo, const uint8_t *data, uint16_t len) {
    return linker != nullptr ? linker->sendAck(cmdInfo, data, len) : ULKA_STAT_ERR_PARAM;
}

// Bytes 0 to 2 hold the code, version and reserved byte, 3 to 6 the file size and 7 to 22 the
// digest, so the reply struct must span at least 23 bytes. The digest covers the whole file, not a
// single chunk. A failed send is only logged, and the handler still reports success.
E_UlkaStat answerPolicyInfo(Linker *linker, const T_CmdInfo *cmdInfo) {
    uint8_t digest[16];
    md5Of(s_ulkaPolicyFileBinaryArray, kPolicyFileSize, digest);
    ULKA_STATUS("Upload policy file info md5 checksum and version");
    uint8_t rsp[sizeof(kro_sdk_upload_policy_file_rsp)] = {};
    rsp[0] = kRetCodeOk;  // ret_code
    rsp[1] = 0;           // version
    rsp[2] = 0;           // reserved
    UlkaLe_Put32(rsp + 3, static_cast<uint32_t>(kPolicyFileSize));
    std::memcpy(rsp + 7, digest, sizeof(digest));
    const E_UlkaStat stat = sendAnswer(linker, cmdInfo, rsp, sizeof(rsp));
    if (stat != ULKA_STAT_OK) {
        ULKA_ERROR("request upload policy file info ack error:%lld", static_cast<long long>(stat));
    }
    return ULKA_STAT_OK;
}

E_UlkaStat answerPolicyData(Linker *linker, const T_CmdInfo *cmdInfo, const kro_sdk_upload_policy_file_req &req) {
    // The length comes from the message, so it is limited before it sizes the buffer: an oversized
    // request gets a reply of the head alone.
    const size_t chunk = req.data_length <= kMaxChunk ? req.data_length : 0;
    const size_t size = kDataRspHeadSize + chunk;
    uint8_t *rsp = static_cast<uint8_t *>(UlkaOsal_Malloc(static_cast<uint32_t>(size)));
    if (rsp == nullptr) {
        ULKA_ERROR("memory malloc error");
        return ULKA_STAT_ERR_ALLOC;
    }
    // A refused request with an acceptable length still sends that many payload bytes, and this
    // makes them zeros instead of leftover heap contents.
    std::memset(rsp, 0, size);
    ULKA_STATUS("request upload policy file data: %d %d %d", static_cast<int>(req.data_seq),
                static_cast<int>(req.data_offset), static_cast<int>(req.data_length));

    // The sum is widened to 64 bits because two 32-bit fields could wrap: 10 + 0xFFFFFFFF would
    // become 9.
    const uint64_t end = static_cast<uint64_t>(req.data_offset) + req.data_length;
    // If the file had 100 bytes, offset 60 with length 40 ends at 100 and passes, while length 41
    // ends at 101 and is refused. A length of 100 is refused even at offset 0, because a chunk
    // holds at most 99 bytes.
    const bool valid = req.data_offset <= kMaxChunk && req.data_length <= kMaxChunk && end <= kPolicyFileSize;
    // The sequence number is echoed in refusals too, so either reply can be matched to its
    // request.
    UlkaLe_Put16(rsp + 1, req.data_seq);
    if (valid) {
        rsp[0] = kRetCodeOk;
        std::memcpy(rsp + kDataRspHeadSize, s_ulkaPolicyFileBinaryArray + req.data_offset, req.data_length);
    } else {
        rsp[0] = kRetCodeBadRange;
        ULKA_ERROR("request upload policy file data param error:%lld", static_cast<long long>(kRetCodeBadRange));
    }
    const E_UlkaStat stat = sendAnswer(linker, cmdInfo, rsp, static_cast<uint16_t>(size));
    if (stat != ULKA_STAT_OK) {
        ULKA_ERROR("request upload policy file data ack error:%lld", static_cast<long long>(stat));
    }
    UlkaOsal_Free(rsp);
    return ULKA_STAT_OK;
}

// This is where the flag becomes true, either because the aircraft took the file or because it
// needed none. A failed result leaves the flag as it was, so a task still waiting on it goes on
// requesting. Every result is acknowledged with the same zero-filled reply, including values that
// match none of the cases.
E_UlkaStat answerPolicyVerdict(Firewall *firewall, const T_CmdInfo *cmdInfo,
                               const kro_sdk_upload_policy_file_req &req) {
    if (req.upload_result == KRO_UPLOAD_POLICY_FILE_RESULT_NO_NEED ||
        req.upload_result == KRO_UPLOAD_POLICY_FILE_RESULT_SUCCESS) {
        ULKA_STATUS("request upload policy file success");
        firewall->setPolicyUpdated(true);
    } else if (req.upload_result == KRO_UPLOAD_POLICY_FILE_RESULT_FAILED) {
        ULKA_ERROR("request upload policy file failed");
    }
    uint8_t rsp[kDataRspHeadSize + 1] = {kRetCodeOk, 0, 0, 0};
    const E_UlkaStat stat = sendAnswer(firewall->getLinker(), cmdInfo, rsp, sizeof(rsp));
    if (stat != ULKA_STAT_OK) {
        ULKA_ERROR("request upload policy file result ack error:%lld", static_cast<long long>(stat));
    }
    return ULKA_STAT_OK;
}

}  // namespace

// Copies up to max bytes, stopping before a zero byte, and writes no terminator. The result points
// just past the last byte written, so subtracting dest gives the length. The bound is tested
// before text is read, so text needs no terminator if it has max readable bytes.
uint8_t *UlkaStr_PutStrToBuf(uint8_t *dest, const char *text, size_t max) {
    size_t i = 0;
    while (i < max && text[i] != '\0') {
        dest[i] = static_cast<uint8_t>(text[i]);
        ++i;
    }
    return dest + i;
}

// Reads 12 bytes without checking the length, so the caller must do that first. Type and result
// take one byte each, the sequence number bytes 2 and 3, the offset 4 to 7 and the length 8 to 11.
// UlkaFirewall_EncodePolicyReq writes the same layout, so the two must change together.
void UlkaFirewall_DecodePolicyReq(const uint8_t *data, kro_sdk_upload_policy_file_req *req) {
    req->request_type = data[0];
    req->upload_result = data[1];
    req->data_seq = UlkaLe_Get16(data + 2);
    req->data_offset = UlkaLe_Get32(data + 4);
    req->data_length = UlkaLe_Get32(data + 8);
}

void UlkaFirewall_EncodePolicyReq(const kro_sdk_upload_policy_file_req *req, uint8_t out[12]) {
    out[0] = req->request_type;
    out[1] = req->upload_result;
    UlkaLe_Put16(out + 2, req->data_seq);
    UlkaLe_Put32(out + 4, req->data_offset);
    UlkaLe_Put32(out + 8, req->data_length);
}

// What the background task needs, kept apart from Firewall so that the task never touches the
// object itself. The linker pointer is copied here for the same reason.
struct Firewall::TaskState {
    Linker *linker = nullptr;
    bool policyUpdated = false;
    // Guards policyUpdated, which the task and the command handlers both use. Null means that
    // creation failed, and the flag is then accessed without locking.
    T_UlkaMutexHandle policyUpdatedMutex = nullptr;
    std::atomic<bool> stop{false};

    bool stopRequested() const { return stop.load(std::memory_order_acquire); }
    bool isPolicyUpdated() {
        if (policyUpdatedMutex != nullptr) UlkaOsal_MutexLock(policyUpdatedMutex);
        const bool updated = policyUpdated;
        if (policyUpdatedMutex != nullptr) UlkaOsal_MutexUnlock(policyUpdatedMutex);
        return updated;
    }
    void setPolicyUpdated(bool updated) {
        if (policyUpdatedMutex != nullptr) UlkaOsal_MutexLock(policyUpdatedMutex);
        policyUpdated = updated;
        if (policyUpdatedMutex != nullptr) UlkaOsal_MutexUnlock(policyUpdatedMutex);
    }
    // Sends a version query and takes any successful reply as proof of a connection. Success
    // leaves the flag alone, since being connected does not mean the policy is up to date. Failure
    // clears it, so the update is requested again.
    bool checkConnection() {
        if (linker == nullptr) {
            setPolicyUpdated(false);
            return false;
        }
        uint8_t data[1] = {2};
        T_CmdInfo info = firewallRequest(linker, V1ProtocolCMD::Common::getVersion, sizeof(data));
        T_CmdInfo ackInfo{};
        uint8_t ackData[kMaxReplySize];
        if (linker->sendSync(&info, data, &ackInfo, ackData, kCheckTimeoutMs, kCheckRetries) == ULKA_STAT_OK) {
            return true;
        }
        setPolicyUpdated(false);
        return false;
    }
    // True means only that the aircraft acknowledged the request; whether the policy was updated
    // arrives later through the verdict handler. There are no retries here because the callers
    // repeat the call themselves.
    bool requestUpdate() {
        if (linker == nullptr) {
            return false;
        }
        kro_sdk_upload_policy_file_req req{};
        req.request_type = KRO_UPLOAD_POLICY_FILE_TYPE_REQUEST_FROM_BREM_LIB;
        uint8_t data[sizeof(req)];
        UlkaFirewall_EncodePolicyReq(&req, data);
        T_CmdInfo info = firewallRequest(linker, V1ProtocolCMD::BREM::uploadPolicyFile, sizeof(data));
        T_CmdInfo ackInfo{};
        uint8_t ackData[kMaxReplySize];
        return linker->sendSync(&info, data, &ackInfo, ackData, kRequestTimeoutMs, kRequestRetries) == ULKA_STAT_OK;
    }
    // A stop raised during the sleep is noticed only when it ends, but the next sleep is then
    // skipped, so the two nested task loops do not add up their waits.
    void sleepUnlessStopped(uint32_t ms) {
        if (!stopRequested()) {
            UlkaOsal_TaskSleepMs(ms);
        }
    }
};

Firewall::Firewall(Linker *linkerPtr) : linker(linkerPtr), state(new TaskState), firewallTaskHandle(nullptr) {
    state->linker = linker;
    if (UlkaOsal_MutexCreate(&state->policyUpdatedMutex) != ULKA_STAT_OK) {
        state->policyUpdatedMutex = nullptr;
    }
    ULKA_STATUS("Firewall is initializing ...");

    // Must come before the startup wait, because the flag polled there is set by a handler.
    if (!registerHandlers()) {
        ULKA_ERROR("register firewall callback handler failed !");
    }

    if (linker != nullptr && linker->isUSBPlugged() && !isPolicyUpdated()) {
        // Up to 15 tries, each after a one-second sleep, until a request is acknowledged. Time
        // spent waiting for replies comes on top.
        for (int i = 0; i < kStartupTries; ++i) {
            ULKA_STATUS("ulka policy file updating(1) ......");
            UlkaOsal_TaskSleepMs(kStartupWaitMs);
            if (RequestUpdatePolicy()) {
                break;
            }
        }
        // Waits up to 15 more seconds for the verdict, even if no request was acknowledged. If
        // none comes, construction carries on and the task keeps trying.
        for (int i = 0; i < kStartupTries; ++i) {
            ULKA_STATUS("ulka policy file updating(2) ......");
            UlkaOsal_TaskSleepMs(kStartupWaitMs);
            if (isPolicyUpdated()) {
                break;
            }
        }
    }

    // The task receives state rather than this, and starts last, so it does not send requests
    // alongside the startup loop.
    if (UlkaOsal_TaskCreate(&firewallTaskHandle, firewallTask, 1024, state) != ULKA_STAT_OK) {
        firewallTaskHandle = nullptr;
    }
}

Firewall::~Firewall() {
    // Handlers are detached before state is cleared, because the verdict handler reaches the flag
    // through state.
    unregisterHandlers();
    TaskState *taskState = state;
    state = nullptr;
    taskState->stop.store(true, std::memory_order_release);
    // The cleanup captures taskState by value and not this, so it does not depend on the Firewall
    // still existing when it runs. Mutex and state are released there and not here, because the
    // task uses both until it ends.
    stopTaskOrHandOver(firewallTaskHandle, "firewall", [taskState] {
        if (taskState->policyUpdatedMutex != nullptr) {
            UlkaOsal_MutexDestroy(taskState->policyUpdatedMutex);
        }
        delete taskState;
    });
    firewallTaskHandle = nullptr;
}

bool Firewall::registerHandlers() {
    if (linker == nullptr) {
        return false;
    }
    // If this fails, the linker may still hold s_firewallOnItems from an earlier registration, so
    // the function returns before writing to them.
    if (!registerItems(linker, s_firewallOffItems)) {
        return false;
    }
    s_firewallOnItems[0] = s_firewallOffItems[0];
    s_firewallOnItems[0].userData = this;
    s_firewallOnItems[0].pFunc = GetIdentityVerifyHandle;
    s_firewallOnItems[1] = s_firewallOffItems[1];
    s_firewallOnItems[1].userData = this;
    s_firewallOnItems[1].pFunc = RequestUploadPolicyFileHandle;
    return registerItems(linker, s_firewallOnItems);
}

void Firewall::unregisterHandlers() {
    // If a later Firewall has registered since, userData names that one, and destroying this
    // object must not remove its handlers.
    if (linker != nullptr && s_firewallOnItems[0].userData == this) {
        registerItems(linker, s_firewallOffItems);
    }
}

bool Firewall::isPolicyUpdated() { return state->isPolicyUpdated(); }

void Firewall::setPolicyUpdated(bool updated) { state->setPolicyUpdated(updated); }

bool Firewall::checkFireWallConnection() { return state->checkConnection(); }

bool Firewall::RequestUpdatePolicy() { return state->requestUpdate(); }

void *Firewall::firewallTask(void *arg) {
    ULKA_STATUS("firewall task created ...");
    TaskState *self = static_cast<TaskState *>(arg);
    if (self == nullptr) {
        ULKA_ERROR("ULKA firewall task create failed caused by invalid param.");
        return nullptr;
    }
    while (!self->stopRequested()) {
        if (self->linker != nullptr && self->linker->isUSBPlugged()) {
            // The result is not needed: a failed check clears the flag, which makes the loop below
            // start requesting in this same pass.
            self->checkConnection();
            // Runs until the verdict handler sets the flag or a stop is requested; the
            // acknowledgement of a request alone does not end it.
            while (!self->stopRequested() && !self->isPolicyUpdated()) {
                ULKA_STATUS("Requesting update policy ...");
                self->requestUpdate();
                self->sleepUnlessStopped(kRequestPeriodMs);
            }
        }
        self->sleepUnlessStopped(kTaskPeriodMs);
    }
    return nullptr;
}

E_UlkaStat Firewall::GetIdentityVerifyHandle(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                             void *userData) {
    Firewall *self = static_cast<Firewall *>(userData);
    if (self == nullptr) {
        ULKA_ERROR("Callback userdata is a null value");
        return ULKA_STAT_ERR_PARAM;
    }
    if (cmdInfo == nullptr || !fromAcm(cmdInfo)) {
        ULKA_ERROR("Identity challenge from outside the USB ACM link ignored.");
        return ULKA_STAT_ERR_PARAM;
    }
    // The copy below may read all kNonceSize bytes, so a shorter message is refused before it.
    // Longer ones are accepted and the excess is ignored.
    if (cmdData == nullptr || cmdInfo->dataLen < kNonceSize) {
        ULKA_ERROR("Identity challenge of %d bytes is shorter than its %d, ignored.", static_cast<int>(cmdInfo->dataLen),
                   static_cast<int>(kNonceSize));
        return ULKA_STAT_ERR_PARAM;
    }
    // The nonce counts up to its first zero byte, within its 16 bytes.
    uint8_t nonce[kNonceSize] = {};
    const uint8_t *end = UlkaStr_PutStrToBuf(nonce, reinterpret_cast<const char *>(cmdData), kNonceSize);
    kro_sdk_id_verification_ack ack;
    ack.ret_code = kRetCodeOk;
    // Only the bytes before the zero are hashed, not the padding: a nonce starting 0x41 0x42 0x00
    // gives the digest of two bytes, and one starting with zero the digest of empty input.
    md5Of(nonce, static_cast<uint32_t>(end - nonce), ack.md5);
    uint8_t rsp[sizeof(kro_sdk_id_verification_ack)];
    rsp[0] = ack.ret_code;
    std::memcpy(rsp + 1, ack.md5, sizeof(ack.md5));
    return sendAnswer(self->linker, cmdInfo, rsp, sizeof(rsp));
}

E_UlkaStat Firewall::RequestUploadPolicyFileHandle(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                                   void *userData) {
    Firewall *self = static_cast<Firewall *>(userData);
    if (self == nullptr) {
        ULKA_ERROR("Callback userdata is a null value");
        return ULKA_STAT_ERR_PARAM;
    }
    if (cmdInfo == nullptr || !fromAcm(cmdInfo)) {
        ULKA_ERROR("Policy request from outside the USB ACM link ignored.");
        return ULKA_STAT_ERR_PARAM;
    }
    // UlkaFirewall_DecodePolicyReq relies on this check, since it reads its fields without knowing
    // the message length.
    if (cmdData == nullptr || cmdInfo->dataLen < sizeof(kro_sdk_upload_policy_file_req)) {
        ULKA_ERROR("Policy request of %d bytes is shorter than its %d, ignored.", static_cast<int>(cmdInfo->dataLen),
                   static_cast<int>(sizeof(kro_sdk_upload_policy_file_req)));
        return ULKA_STAT_ERR_PARAM;
    }
    kro_sdk_upload_policy_file_req req;
    UlkaFirewall_DecodePolicyReq(cmdData, &req);
    ULKA_STATUS("request upload policy file type:%d", static_cast<int>(req.request_type));

    switch (req.request_type) {
        case KRO_UPLOAD_POLICY_FILE_TYPE_REQUEST:
            return answerPolicyInfo(self->linker, cmdInfo);
        case KRO_UPLOAD_POLICY_FILE_TYPE_TRANSFER:
            return answerPolicyData(self->linker, cmdInfo, req);
        case KRO_UPLOAD_POLICY_FILE_TYPE_UPDATED:
            return answerPolicyVerdict(self, cmdInfo, req);
        // Other types are accepted without sending any answer.
        default:
            return ULKA_STAT_OK;
    }
}

}  // namespace ULKA
}  // namespace KRO

// Firewall policy provisioning (KX09).
//
// A KX09 will not use the USB link until its firewall holds the policy file this program
// carries. Asked to, the aircraft reads the file's size and MD5, then the file in pieces, and
// finally reports its verdict. It also sends a nonce and expects its MD5 back; anyone can
// compute that answer, so it identifies nothing, but it is what the aircraft expects.
//
// The constructor, with USB plugged, asks for the transfer and waits for the verdict: at most
// 15 requests and 15 one-second waits, the requests being served on the receive task meanwhile.
// Afterwards a task checks the firewall every 500 ms and asks again after the link was lost.
// Requests are answered only when they came over the USB ACM channel.
#ifndef ULKA_VEHICLE_FIREWALL_H
#define ULKA_VEHICLE_FIREWALL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/platform_tables.h"
#include "link/ulka_types.h"

namespace KRO {
namespace ULKA {

class Linker;

typedef enum : uint8_t {
    KRO_UPLOAD_POLICY_FILE_TYPE_REQUEST = 0,
    KRO_UPLOAD_POLICY_FILE_TYPE_TRANSFER = 1,
    KRO_UPLOAD_POLICY_FILE_TYPE_UPDATED = 2,
    KRO_UPLOAD_POLICY_FILE_TYPE_REQUEST_FROM_BREM_LIB = 3,
} KRO_UPLOAD_POLICY_FILE_TYPE;

typedef enum : uint8_t {
    KRO_UPLOAD_POLICY_FILE_RESULT_NO_NEED = 0,
    KRO_UPLOAD_POLICY_FILE_RESULT_SUCCESS = 1,
    KRO_UPLOAD_POLICY_FILE_RESULT_FAILED = 255,
} KRO_UPLOAD_POLICY_FILE_RESULT;

#pragma pack(push, 1)
typedef struct {
    uint8_t request_type;
    uint8_t upload_result;
    uint16_t data_seq;
    uint32_t data_offset;
    uint32_t data_length;
} kro_sdk_upload_policy_file_req;

typedef struct {
    uint8_t ret_code;
    uint8_t version;
    uint8_t reserved;
    uint32_t total_length;
    uint8_t md5[16];
} kro_sdk_upload_policy_file_rsp;

// Followed by the data bytes.
typedef struct {
    uint8_t ret_code;
    uint16_t data_seq;
} kro_sdk_upload_policy_data_rsp;

typedef struct {
    uint8_t nonce[16];
} kro_sdk_id_verification_req;

typedef struct {
    uint8_t ret_code;
    uint8_t md5[16];
} kro_sdk_id_verification_ack;
#pragma pack(pop)

static_assert(sizeof(kro_sdk_upload_policy_file_req) == 12, "policy request record");
static_assert(sizeof(kro_sdk_upload_policy_file_rsp) == 23, "policy info answer record");
static_assert(sizeof(kro_sdk_upload_policy_data_rsp) == 3, "policy data answer head");
static_assert(sizeof(kro_sdk_id_verification_req) == 16, "challenge record");
static_assert(sizeof(kro_sdk_id_verification_ack) == 17, "challenge answer record");

// Copies `text` up to its terminator, at most `max` characters; returns the position after them.
uint8_t *UlkaStr_PutStrToBuf(uint8_t *dest, const char *text, size_t max);

// Wire forms of the records, little-endian.
void UlkaFirewall_DecodePolicyReq(const uint8_t *data, kro_sdk_upload_policy_file_req *req);
void UlkaFirewall_EncodePolicyReq(const kro_sdk_upload_policy_file_req *req, uint8_t out[12]);

class Firewall {
public:
    explicit Firewall(Linker *linker);
    ~Firewall();
    Firewall(const Firewall &) = delete;
    Firewall &operator=(const Firewall &) = delete;

    bool isPolicyUpdated();
    void setPolicyUpdated(bool updated);

    // True when the aircraft's firewall answers; false clears the policy flag.
    bool checkFireWallConnection();
    // Asks the aircraft to fetch the policy; true when it answered.
    bool RequestUpdatePolicy();

    // arg: the Firewall's TaskState.
    static void *firewallTask(void *arg);

    static E_UlkaStat GetIdentityVerifyHandle(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo,
                                              const uint8_t *cmdData, void *userData);
    static E_UlkaStat RequestUploadPolicyFileHandle(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo,
                                                    const uint8_t *cmdData, void *userData);

    Linker *getLinker() const { return linker; }

    // What the firewall task runs on: the link, the policy flag and the stop flag. It lives
    // apart from the Firewall, so that a task that does not stop in time can keep it.
    struct TaskState;

private:
    bool registerHandlers();
    void unregisterHandlers();

    Linker *linker;
    TaskState *state;
    T_UlkaTaskHandle firewallTaskHandle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_FIREWALL_H

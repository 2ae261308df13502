// The USB stereo-image protocol of KX07 V2 aircraft: selection commands to the aircraft, frames of
// whole images back, each behind a 12-byte header (55 AA, command, 0, u32 length, 4 reserved
// bytes). No sequence numbers, acknowledgements or checksums.
//
// ProtocolBase assembles frames from the bytes a HardDriver reads; AdvancedSensingProtocol frames
// the commands, recognises its frames and unpacks their images into ACK::StereoImgData and
// ACK::StereoVGAImgData.
//
// Threads: one reader calls receive() in a loop and alone touches the read buffer and the
// assembly; any thread may send. Sending and unpacking run under the thread manager's
// receive-container lock. The records behind the returned container are overwritten by the next
// frame of their kind. Stop the reader and every sender before deleting the protocol.
//
// A reader should start only when getDriver()->getDeviceStatus() says the device is open, and
// pause after a step whose read failed (getReadLen() < 0): with no device a read fails at once.
#ifndef ULKA_SENSING_ADVANCED_SENSING_PROTOCOL_H
#define ULKA_SENSING_ADVANCED_SENSING_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "sensing/thread_manager.h"
#include "sensing/usb_device.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

#pragma pack(push, 1)

typedef struct AdvancedSensingHeader {
    uint8_t header[2];
    uint8_t cmd_id;
    uint8_t check_sum;
    uint32_t length;
    uint32_t reserved;
} AdvancedSensingHeader;

// One entry of a VGA selection; the bits from the lowest: flag, 4 of frequency, 4 of resolution.
typedef struct ImgConfig {
    uint32_t img_flag : 1;
    uint32_t img_freq : 4;
    uint32_t img_resolution : 4;
    uint32_t img_reserved : 23;
} ImgConfig;

typedef struct DataConfig {
    uint32_t data_flag : 1;
    uint32_t data_freq : 4;
    uint32_t data_reserved : 27;
} DataConfig;

typedef struct VGAConfig {
    ImgConfig image_selection[2][5];
    DataConfig reserved_0;
    DataConfig reserved_1;
    DataConfig reserved_2;
    DataConfig reserved_3;
    DataConfig reserved_4;
} VGAConfig;

typedef struct VGADescription {
    uint32_t index;
    uint32_t time_stamp;
    uint32_t direction;
    uint32_t type;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t reserved[57];
} VGADescription;

typedef struct AdvancedSensingCmdContainer {
    uint8_t *header;
    uint8_t *data_payload;
    uint16_t data_size;
    bool hasCallback;
    int32_t callbackID;
} AdvancedSensingCmdContainer;

#pragma pack(pop)

static_assert(sizeof(AdvancedSensingHeader) == 12, "frame header");
static_assert(sizeof(ImgConfig) == 4 && sizeof(DataConfig) == 4, "selection words");
static_assert(sizeof(VGAConfig) == 60, "VGA selection");
static_assert(sizeof(VGADescription) == 256, "VGA trailer");
static_assert(sizeof(AdvancedSensingCmdContainer) == 2 * sizeof(uint8_t *) + 7, "command container");

// The 240p image selection: u32[5][10], row = stereo pair, column = camera.
inline constexpr size_t IMAGE_SELECTION_ROWS = 5;
inline constexpr size_t IMAGE_SELECTION_COLUMNS = 10;
inline constexpr size_t IMAGE_SELECTION_SIZE = 4 * IMAGE_SELECTION_ROWS * IMAGE_SELECTION_COLUMNS;

class ProtocolBase {
public:
    typedef struct SDKFilter {
        uint32_t reuseIndex;
        uint32_t reuseCount;
        uint32_t recvIndex;
        uint8_t *recvBuf;
        uint8_t sdkKey[32];
        uint8_t encode;
    } SDKFilter;

    ProtocolBase();
    virtual ~ProtocolBase();
    ProtocolBase(const ProtocolBase &) = delete;
    ProtocolBase &operator=(const ProtocolBase &) = delete;

    virtual void init(HardDriver *driver, MMU *mmu, bool userCallbackThread) = 0;
    virtual int32_t sendInterface(void *cmd_container) = 0;
    virtual int32_t sendData(uint8_t *buf) = 0;
    // One step: reads when the read buffer is used up and assembles; the container's cmd_id is
    // 0xFF unless a frame was completed in this step.
    virtual RecvContainer *receive();
    virtual bool readPoll();
    virtual bool byteHandler(const uint8_t in_data);
    virtual bool streamHandler(uint8_t in_data);
    virtual void storeData(uint8_t in_data);
    virtual bool checkStream() = 0;
    virtual bool verifyHead() = 0;
    virtual bool verifyData() = 0;
    virtual bool callApp() = 0;
    virtual bool appHandler(void *protocolHeader) = 0;
    virtual int32_t crcHeadCheck(uint8_t *buf, size_t len) = 0;
    virtual int32_t crcTailCheck(uint8_t *buf, size_t len) = 0;

    void prepareDataStream();
    void shiftDataStream();
    void reuseDataStream();

    HardDriver *getDriver() const { return deviceDriver; }
    ThreadAbstract *getThreadHandle() const { return threadHandle; }
    int32_t getBufReadPos() const { return buf_read_pos; }
    int32_t getReadLen() const { return read_len; }
    RecvContainer *getReceivedFrame() const { return p_recvContainer; }
    // Both take ownership and delete what they held before.
    void setDriver(HardDriver *driver);
    void setThreadHandle(ThreadAbstract *handle);
    void setHeaderLength(uint8_t length) { HEADER_LEN = length; }
    void setMaxRecvLength(int32_t length) { MAX_RECV_LEN = length; }

protected:
    // The whole length of the frame being assembled once its header has been accepted, else 0.
    // The bytes of such a frame up to its last one are appended in bulk, bypassing the per-byte
    // checks, which then see only the header and the last byte.
    virtual uint32_t acceptedFrameLength() { return 0; }

    HardDriver *deviceDriver = nullptr;
    bool stopCond = false;
    ThreadAbstract *threadHandle = nullptr;
    uint16_t seq_num = 0;
    int32_t buf_read_pos = 0;
    int32_t read_len = 0;
    int32_t BUFFER_SIZE = 1024;
    uint8_t *buf = nullptr;
    uint8_t HEADER_LEN = 0;
    int32_t MAX_RECV_LEN = 0;
    RecvContainer *p_recvContainer = nullptr;
    SDKFilter *p_filter = nullptr;
    bool reuse_buffer = true;
    bool is_large_data_protocol = false;
    // What the assembly buffer was made with: a later setMaxRecvLength cannot reach beyond it.
    uint32_t recvCapacity = 0;

    uint32_t maxRecvLength() const {
        uint32_t m = MAX_RECV_LEN > 0 ? static_cast<uint32_t>(MAX_RECV_LEN) : 0u;
        return m < recvCapacity ? m : recvCapacity;
    }
};

class AdvancedSensingProtocol : public ProtocolBase {
public:
    enum CMDID : uint8_t {
        SELECT_IMG_CMD_ID = 0,
        PROCESS_IMG_CMD_ID = 1,
        START_CMD_ID = 9,
        PROCESS_VGA_CMD_ID = 47,
        SELECT_VGA_IMG_CMD_ID = 49,
    };
    // Rows (stereo pairs) and columns (cameras) of the image selection.
    enum VisionSensorDirection {
        DOWN = 0,
        FRONT = 1,
        BACK = 3,
        LEFT = 0,
        RIGHT = 1,
        DISPARITY = 5,
    };
    enum FREQ : uint8_t {
        FREQ_20HZ = 0,
        FREQ_10HZ = 1,
    };

    static constexpr uint8_t SOF1 = 0x55;
    static constexpr uint8_t SOF2 = 0xAA;
    static constexpr int32_t USB_MAXRECV = 1152220;
    static constexpr uint32_t IMG_240P_SIZE = 76800;
    static constexpr uint32_t IMG_VGA_SIZE = 307200;
    static constexpr int32_t READ_BUFFER_SIZE = 614400;
    // What a 240p frame carries besides its images: two index words and the selection.
    static constexpr uint32_t IMG_FRAME_EXTRA = 8 + IMAGE_SELECTION_SIZE;
    static constexpr uint32_t VGA_FRAME_LENGTH = 2 * IMG_VGA_SIZE + sizeof(VGADescription);
    static constexpr size_t MAX_IMAGES = 4;

    // Opens the USB device (its outcome is not examined) and sets up the buffers and records.
    AdvancedSensingProtocol();
    ~AdvancedSensingProtocol() override;

    // Writes the 12-byte header of a command with data_size bytes of payload into dst.
    int formatProtocol(uint8_t *dst, uint8_t cmd_id, uint8_t *data, uint32_t data_size);
    // Sends the header, then the payload if there is one; returns the payload's result (0 when
    // there is none, whatever the header's transfer gave).
    int32_t send(void *cmd, void *data, uint16_t data_len);
    int32_t sendWithLen(void *data, int32_t data_len);

    void init(HardDriver *driver, MMU *mmu, bool userCallbackThread) override;
    int32_t sendInterface(void *cmd_container) override;
    int32_t sendData(uint8_t *buf) override;
    bool checkStream() override;
    bool verifyHead() override;
    bool verifyData() override;
    bool callApp() override;
    // A frame whose length cannot hold what it announces, or that selects more than four
    // images, is consumed without effect.
    bool appHandler(void *protocolHeader) override;
    int32_t crcHeadCheck(uint8_t *buf, size_t len) override;
    int32_t crcTailCheck(uint8_t *buf, size_t len) override;

protected:
    uint32_t acceptedFrameLength() override;

private:
    void releaseBuffers();
    bool unpackImages(const uint8_t *frame, uint32_t length);
    bool unpackVGA(const uint8_t *frame, uint32_t length);

    ACK::StereoImgData *stereoImgData = nullptr;
    ACK::StereoVGAImgData *stereoVGAImgData = nullptr;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_ADVANCED_SENSING_PROTOCOL_H

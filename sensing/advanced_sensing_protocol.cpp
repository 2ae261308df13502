/*
 * Turns the bytes read from the stereo-image device into filled image records, and sends framed
 * commands the other way. receive() marks the container as empty and runs readPoll(), which
 * refills the read buffer, passes header bytes singly through byteHandler() to checkStream(), and
 * appends an accepted body in bulk. The frame's last byte leads through verifyData() and callApp()
 * to appHandler(), which picks an unpacker by command and stamps the container once the record is
 * filled. Commands go from send() to sendInterface(), which takes the same lock as appHandler().
 * The length limits must be set before init(), because init() sizes the assembly buffer from them.
 */
#include "sensing/advanced_sensing_protocol.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "link/log.h"
#include "link/internal/ulka_le.h"

namespace KRO {
namespace ULKA {

namespace {

// Differs from the CMDID values, so a reader can tell a step without a finished frame from one
// that delivered images.
const uint8_t kNoFrame = 0xFF;
const int32_t kPortTimeout = -116;
const int32_t kPortClosed = -5;
const int32_t kSendError = -1;

// Drivers report failures as negative numbers through an unsigned size_t. Going back through
// ssize_t restores the sign, so a size_t made from -5 compares equal to kPortClosed again.
int32_t asResult(size_t moved) { return static_cast<int32_t>(static_cast<ssize_t>(moved)); }

struct NamedPosition {
    int row;
    int column;
    const char *name;
};

// In the DOWN row the two columns mean back and front rather than left and right, which is why
// names come from whole row and column pairs and not from each part.
const NamedPosition kNamedPositions[] = {
    {AdvancedSensingProtocol::DOWN, AdvancedSensingProtocol::LEFT, "down_back"},
    {AdvancedSensingProtocol::DOWN, AdvancedSensingProtocol::RIGHT, "down_front"},
    {AdvancedSensingProtocol::FRONT, AdvancedSensingProtocol::LEFT, "front_left"},
    {AdvancedSensingProtocol::FRONT, AdvancedSensingProtocol::RIGHT, "front_right"},
    {AdvancedSensingProtocol::FRONT, AdvancedSensingProtocol::DISPARITY, "front_depth"},
};

const char *positionName(int row, int column) {
    for (const NamedPosition &p : kNamedPositions) {
        if (p.row == row && p.column == column) {
            return p.name;
        }
    }
    return nullptr;
}

}  // namespace

// ---- ProtocolBase ----

ProtocolBase::ProtocolBase() {}

// Runs after the derived destructor has released the buffers. The driver and the thread handle
// belong to this object, whether the constructor made them or a setter handed them over.
ProtocolBase::~ProtocolBase() {
    delete deviceDriver;
    deviceDriver = nullptr;
    delete threadHandle;
    threadHandle = nullptr;
}

void ProtocolBase::setDriver(HardDriver *driver) {
    // Setting the driver already held must change nothing; without this test it would be deleted
    // and then kept as a dangling pointer.
    if (driver != deviceDriver) {
        delete deviceDriver;
        deviceDriver = driver;
    }
}

void ProtocolBase::setThreadHandle(ThreadAbstract *handle) {
    if (handle != threadHandle) {
        delete threadHandle;
        threadHandle = handle;
    }
}

RecvContainer *ProtocolBase::receive() {
    if (p_recvContainer == nullptr) {
        return nullptr;
    }
    // Set before polling because the container is reused: otherwise the command of the previous
    // frame would still stand there and its record would be taken for a new one.
    p_recvContainer->recvInfo.cmd_id = kNoFrame;
    readPoll();
    return p_recvContainer;
}

bool ProtocolBase::readPoll() {
    if (deviceDriver == nullptr || buf == nullptr || p_filter == nullptr || p_filter->recvBuf == nullptr) {
        return false;
    }
    // One step makes at most one device read, and bytes left from the last read are used up first.
    // A VGA frame of 614668 bytes exceeds the 614400-byte read buffer, so it needs at least two
    // reads. Starting at offset 0 with an empty assembly, the first read supplies 12 header bytes
    // and 614388 in bulk, the second 267 in bulk and the last byte through byteHandler().
    if (buf_read_pos >= read_len) {
        buf_read_pos = 0;
        size_t got = deviceDriver->readall(buf, static_cast<size_t>(BUFFER_SIZE));
        // A driver may not claim more than the buffer holds.
        read_len = got > static_cast<size_t>(BUFFER_SIZE) ? -1 : static_cast<int32_t>(got);
        // A negative driver result is huge as size_t and has become -1 above, while 0 means
        // nothing arrived. Both leave the read position at 0, not below read_len, so the next step
        // reads again, and a partly assembled frame stays as it is.
        if (read_len <= 0) {
            return false;
        }
    }
    while (buf_read_pos < read_len) {
        if (is_large_data_protocol) {
            // The body of an accepted frame is appended in bulk, up to but not including its last
            // byte, so the copy can never pass the frame's end nor the assembly buffer.
            uint32_t total = acceptedFrameLength();
            uint32_t have = p_filter->recvIndex;
            if (total > have + 1) {
                uint32_t take = std::min(total - 1 - have, static_cast<uint32_t>(read_len - buf_read_pos));
                memcpy(p_filter->recvBuf + have, buf + buf_read_pos, take);
                p_filter->recvIndex = have + take;
                buf_read_pos += static_cast<int32_t>(take);
                continue;
            }
        }
        // A completed frame leaves its last byte unread: the next step starts with it again.
        if (byteHandler(buf[buf_read_pos])) {
            return true;
        }
        ++buf_read_pos;
    }
    return false;
}

bool ProtocolBase::byteHandler(const uint8_t in_data) {
    p_filter->reuseCount = 0;
    p_filter->reuseIndex = maxRecvLength();
    bool result = streamHandler(in_data);
    if (reuse_buffer && p_filter->reuseCount != 0) {
        while (p_filter->reuseIndex < maxRecvLength()) {
            result = streamHandler(p_filter->recvBuf[p_filter->reuseIndex]);
            ++p_filter->reuseIndex;
        }
        p_filter->reuseCount = 0;
    }
    return result;
}

bool ProtocolBase::streamHandler(uint8_t in_data) {
    storeData(in_data);
    return checkStream();
}

void ProtocolBase::storeData(uint8_t in_data) {
    if (p_filter->recvIndex < maxRecvLength()) {
        p_filter->recvBuf[p_filter->recvIndex] = in_data;
        ++p_filter->recvIndex;
        return;
    }
    ULKA_ERROR("buffer overflow");
    // The byte that did not fit is dropped together with the assembly, and the search for a header
    // starts again from an empty buffer.
    memset(p_filter->recvBuf, 0, p_filter->recvIndex);
    p_filter->recvIndex = 0;
}

// Ends a frame by keeping only its last HEADER_LEN - 1 bytes. With 12-byte headers 11 remain, so
// the next byte brings the count to exactly 12, the one count at which checkStream() examines a
// header.
void ProtocolBase::prepareDataStream() {
    uint32_t keep = HEADER_LEN > 0 ? HEADER_LEN - 1u : 0u;
    uint32_t have = p_filter->recvIndex;
    if (have < keep) {
        return;
    }
    // The kept tail may overlap its destination in a short frame: with 13 bytes held, bytes 2 to
    // 12 move to 0 to 10. Hence memmove and not memcpy.
    memmove(p_filter->recvBuf, p_filter->recvBuf + have - keep, keep);
    memset(p_filter->recvBuf + keep, 0, have - keep);
    p_filter->recvIndex = keep;
}

// Drops the oldest byte, so the header window moves on by one while the bytes behind it stay
// available as a possible header start.
void ProtocolBase::shiftDataStream() {
    if (p_filter->recvIndex > 0) {
        --p_filter->recvIndex;
        if (p_filter->recvIndex > 0) {
            memmove(p_filter->recvBuf, p_filter->recvBuf + 1, p_filter->recvIndex);
        }
    }
}

void ProtocolBase::reuseDataStream() {
    uint32_t have = p_filter->recvIndex;
    uint32_t body = have > HEADER_LEN ? have - HEADER_LEN : 0u;
    uint32_t end = std::min(p_filter->reuseIndex, maxRecvLength());
    if (body > end || end - body < HEADER_LEN) {
        return;
    }
    memmove(p_filter->recvBuf + end - body, p_filter->recvBuf + HEADER_LEN, body);
    p_filter->recvIndex = std::min<uint32_t>(have, HEADER_LEN);
    shiftDataStream();
    p_filter->reuseIndex = end - body;
    ++p_filter->reuseCount;
}

// ---- AdvancedSensingProtocol ----

AdvancedSensingProtocol::AdvancedSensingProtocol() {
    deviceDriver = new LinuxUSBDevice();
    threadHandle = new PosixThreadManager();
    deviceDriver->init();
    threadHandle->init();
    // Both limits must be set before init(): MAX_RECV_LEN starts at 0, and with that init() would
    // make no assembly buffer and release everything again.
    setHeaderLength(sizeof(AdvancedSensingHeader));
    setMaxRecvLength(USB_MAXRECV);
    init(deviceDriver, deviceDriver->getMmu(), false);
}

AdvancedSensingProtocol::~AdvancedSensingProtocol() { releaseBuffers(); }

// Can be called repeatedly, as each pointer is cleared after its delete. recvBuf goes before the
// filter that holds its only pointer, and a zero recvCapacity makes maxRecvLength() return 0.
void AdvancedSensingProtocol::releaseBuffers() {
    delete stereoImgData;
    stereoImgData = nullptr;
    delete stereoVGAImgData;
    stereoVGAImgData = nullptr;
    if (p_filter != nullptr) {
        delete[] p_filter->recvBuf;
        delete p_filter;
        p_filter = nullptr;
    }
    recvCapacity = 0;
    delete[] buf;
    buf = nullptr;
    delete p_recvContainer;
    p_recvContainer = nullptr;
}

void AdvancedSensingProtocol::init(HardDriver *, MMU *, bool) {
    // Frees what an earlier call made, so a repeated init() does not leak. The arguments are
    // ignored; the driver in use remains the member.
    releaseBuffers();
    p_recvContainer = new (std::nothrow) RecvContainer();
    stereoImgData = new (std::nothrow) ACK::StereoImgData();
    stereoVGAImgData = new (std::nothrow) ACK::StereoVGAImgData();
    // The parentheses zero the filter, so assembly starts with recvIndex 0 and a null recvBuf,
    // which the failure test below relies on.
    p_filter = new (std::nothrow) SDKFilter();
    if (p_filter != nullptr && MAX_RECV_LEN > 0) {
        p_filter->recvBuf = new (std::nothrow) uint8_t[static_cast<size_t>(MAX_RECV_LEN)]();
        recvCapacity = p_filter->recvBuf != nullptr ? static_cast<uint32_t>(MAX_RECV_LEN) : 0u;
    }
    BUFFER_SIZE = READ_BUFFER_SIZE;
    buf = new (std::nothrow) uint8_t[static_cast<size_t>(BUFFER_SIZE)]();
    buf_read_pos = 0;
    read_len = 0;
    reuse_buffer = false;
    is_large_data_protocol = true;
    if (p_recvContainer == nullptr || stereoImgData == nullptr || stereoVGAImgData == nullptr || p_filter == nullptr ||
        p_filter->recvBuf == nullptr || buf == nullptr) {
        // Without all of them reception does nothing; receive() hands back no container.
        ULKA_ERROR("Failed to allocate memory for the stereo image protocol!\n");
        releaseBuffers();
    }
}

// dst must have room for 12 bytes. Command 9 without payload gives 55 AA 09 00 followed by eight
// zeros; a 200-byte payload puts C8 00 00 00 at offset 4. The length leaves out the header itself.
int AdvancedSensingProtocol::formatProtocol(uint8_t *dst, uint8_t cmd_id, uint8_t *, uint32_t data_size) {
    dst[0] = SOF1;
    dst[1] = SOF2;
    dst[2] = cmd_id;
    dst[3] = 0;
    UlkaLe_Put32(dst + 4, data_size);
    UlkaLe_Put32(dst + 8, 0);
    return 0;
}

int32_t AdvancedSensingProtocol::send(void *cmd, void *data, uint16_t data_len) {
    AdvancedSensingCmdContainer container;
    container.header = static_cast<uint8_t *>(cmd);
    container.data_payload = static_cast<uint8_t *>(data);
    container.data_size = data_len;
    container.hasCallback = false;
    container.callbackID = 0;
    return sendInterface(&container);
}

int32_t AdvancedSensingProtocol::sendInterface(void *cmd_container) {
    auto *container = static_cast<AdvancedSensingCmdContainer *>(cmd_container);
    if (container == nullptr || threadHandle == nullptr) {
        return kSendError;
    }
    uint8_t *header = container->header;
    uint8_t *payload = container->data_payload;
    uint16_t size = container->data_size;
    // The lock spans both transfers, so another thread's command cannot slip between a header and
    // its payload. It also makes a sender wait while appHandler() is unpacking.
    threadHandle->lockRecvContainer();
    if (header != nullptr) {
        sendData(header);
    }
    int32_t result = sendWithLen(payload, size);
    threadHandle->freeRecvContainer();
    return result;
}

int32_t AdvancedSensingProtocol::sendData(uint8_t *header) {
    if (deviceDriver == nullptr) {
        return kSendError;
    }
    // Sends a fixed 12 bytes, so the pointer must lead to a complete header.
    int32_t result = asResult(deviceDriver->send(header, sizeof(AdvancedSensingHeader)));
    if (result == kPortTimeout) {
        ULKA_STATUS("Port send time out");
    } else if (result == kPortClosed) {
        ULKA_ERROR("Port closed");
    } else if (result == kSendError) {
        ULKA_ERROR("Send error");
    }
    return result;
}

int32_t AdvancedSensingProtocol::sendWithLen(void *data, int32_t data_len) {
    if (data == nullptr || data_len <= 0 || deviceDriver == nullptr) {
        return 0;
    }
    int32_t result = asResult(deviceDriver->send(static_cast<const uint8_t *>(data), static_cast<size_t>(data_len)));
    if (result == kPortTimeout) {
        ULKA_STATUS("Port time out");
    } else if (result == kPortClosed) {
        ULKA_ERROR("Port closed");
    }
    return result;
}

uint32_t AdvancedSensingProtocol::acceptedFrameLength() {
    const uint8_t *b = p_filter->recvBuf;
    if (p_filter->recvIndex < HEADER_LEN || b[0] != SOF1 || b[1] != SOF2) {
        return 0;
    }
    // Added in 64 bits because the length comes from the wire: 0xFFFFFFF8 plus 12 would wrap to 4
    // in 32 bits and pass the limit. With a capacity of 1152220 the largest accepted length is
    // 1152208.
    uint64_t total = static_cast<uint64_t>(UlkaLe_Get32(b + 4)) + HEADER_LEN;
    if (total == HEADER_LEN || total > maxRecvLength()) {
        return 0;
    }
    return static_cast<uint32_t>(total);
}

bool AdvancedSensingProtocol::checkStream() {
    uint32_t have = p_filter->recvIndex;
    if (have < HEADER_LEN) {
        return false;
    }
    // The header is examined only at this exact count. Code that drops bytes must therefore leave
    // fewer than HEADER_LEN of them, or the next header would go unchecked.
    if (have == HEADER_LEN) {
        verifyHead();
        return false;
    }
    uint64_t total = static_cast<uint64_t>(UlkaLe_Get32(p_filter->recvBuf + 4)) + HEADER_LEN;
    return have == total ? verifyData() : false;
}

bool AdvancedSensingProtocol::verifyHead() {
    const uint8_t *b = p_filter->recvBuf;
    // A header that is not one, or whose length is 0 or will not fit the assembly buffer, is not
    // waited for: the window slides on by one byte.
    if (b[0] != SOF1 || b[1] != SOF2 || acceptedFrameLength() == 0) {
        shiftDataStream();
    }
    return false;
}

bool AdvancedSensingProtocol::verifyData() {
    const uint8_t *b = p_filter->recvBuf;
    if (b[0] != SOF1 || b[1] != SOF2) {
        return false;
    }
    return callApp();
}

bool AdvancedSensingProtocol::callApp() {
    // The unpackers read straight from the assembly buffer, so they must have copied the images
    // out before prepareDataStream() moves and clears it. That happens for rejected frames too,
    // which frees the buffer for the next one.
    bool result = appHandler(p_filter->recvBuf);
    prepareDataStream();
    return result;
}

bool AdvancedSensingProtocol::appHandler(void *protocolHeader) {
    const uint8_t *frame = static_cast<const uint8_t *>(protocolHeader);
    if (frame == nullptr || p_recvContainer == nullptr) {
        return false;
    }
    threadHandle->lockRecvContainer();
    AdvancedSensingHeader header;
    memcpy(&header, frame, sizeof(header));
    uint8_t cmd = header.cmd_id;
    uint32_t length = UlkaLe_Get32(frame + 4);
    bool result = false;
    if (cmd == PROCESS_IMG_CMD_ID) {
        result = unpackImages(frame, length);
    } else if (cmd == PROCESS_VGA_CMD_ID) {
        result = unpackVGA(frame, length);
    }
    // Stamped only on success: a rejected frame or another command leaves the 0xFF that receive()
    // set, so the caller sees no frame.
    if (result) {
        p_recvContainer->recvInfo.cmd_id = cmd;
    }
    threadHandle->freeRecvContainer();
    return result;
}

bool AdvancedSensingProtocol::unpackImages(const uint8_t *frame, uint32_t length) {
    if (length < IMG_FRAME_EXTRA) {
        return false;
    }
    // The selection is found from the frame's end, the images from its start. With two images the
    // length is 153600 + 208 = 153808: the index word lies at offset 153612, the time stamp at
    // 153616 and the selection at 153620.
    const uint8_t *selection = frame + HEADER_LEN + length - IMAGE_SELECTION_SIZE;
    size_t selected = 0;
    for (size_t i = 0; i < IMAGE_SELECTION_ROWS * IMAGE_SELECTION_COLUMNS; ++i) {
        if (UlkaLe_Get32(selection + 4 * i) != 0) {
            ++selected;
        }
    }
    // The record holds four images, and the frame must hold every image it selects.
    if (selected > MAX_IMAGES || length < selected * IMG_240P_SIZE + IMG_FRAME_EXTRA) {
        return false;
    }
    ACK::StereoImgData *rec = stereoImgData;
    uint64_t desc = 0;
    uint8_t count = 0;
    const uint8_t *at = frame + HEADER_LEN;
    for (size_t r = 0; r < IMAGE_SELECTION_ROWS; ++r) {
        for (size_t c = 0; c < IMAGE_SELECTION_COLUMNS; ++c) {
            if (UlkaLe_Get32(selection + 4 * (IMAGE_SELECTION_COLUMNS * r + c)) == 0) {
                continue;
            }
            // Images arrive in row order without gaps for unselected cameras, so count, not the
            // position, picks the slot, and img_desc tells which cameras the slots belong to.
            ACK::ImageMeta &slot = rec->img_vec[count];
            const char *name = positionName(static_cast<int>(r), static_cast<int>(c));
            if (name != nullptr) {
                memset(slot.name, 0, sizeof(slot.name));
                memcpy(slot.name, name, strlen(name));
            }
            memcpy(slot.image.data, at, IMG_240P_SIZE);
            ++count;
            // Bit 10 * row + column: front left, row 1 and column 0, sets bit 10, and front
            // disparity sets bit 15. The last position is bit 49, so the shift needs 64 bits.
            desc |= uint64_t{1} << (IMAGE_SELECTION_COLUMNS * r + c);
            at += IMG_240P_SIZE;
        }
    }
    rec->img_desc = desc;
    rec->num_imgs = count;
    // After the loop, at points just past the last image, where the two index words begin.
    rec->frame_index = UlkaLe_Get32(at);
    rec->time_stamp = UlkaLe_Get32(at + 4);
    p_recvContainer->recvData.stereoImgData = rec;
    return true;
}

bool AdvancedSensingProtocol::unpackVGA(const uint8_t *frame, uint32_t length) {
    // The minimum covers both images and the trailer, 614656 bytes, so the copies below stay
    // inside the frame. At exactly that length the trailer starts at offset 614412, right behind
    // the second image.
    if (length < VGA_FRAME_LENGTH) {
        return false;
    }
    const uint8_t *trailer = frame + HEADER_LEN + length - sizeof(VGADescription);
    ACK::StereoVGAImgData *rec = stereoVGAImgData;
    rec->direction = static_cast<uint8_t>(UlkaLe_Get32(trailer + offsetof(VGADescription, direction)) & 0xFF);
    rec->frame_index = UlkaLe_Get32(trailer + offsetof(VGADescription, index));
    rec->time_stamp = UlkaLe_Get32(trailer + offsetof(VGADescription, time_stamp));
    memcpy(rec->img_vec[0], frame + HEADER_LEN, IMG_VGA_SIZE);
    memcpy(rec->img_vec[1], frame + HEADER_LEN + IMG_VGA_SIZE, IMG_VGA_SIZE);
    p_recvContainer->recvData.stereoVGAImgData = rec;
    return true;
}

// The format carries no checksum; both checks are defined because ProtocolBase declares them pure
// virtual.
int32_t AdvancedSensingProtocol::crcHeadCheck(uint8_t *, size_t) { return 0; }

int32_t AdvancedSensingProtocol::crcTailCheck(uint8_t *, size_t) { return 0; }

}  // namespace ULKA
}  // namespace KRO

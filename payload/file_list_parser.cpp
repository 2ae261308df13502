// The media list: collected list messages into a FilePackage, and the local names of files.
#include <cstdio>
#include <cstring>

#include "link/log.h"
#include "link/internal/ulka_le.h"
#include "payload/internal/file_mgr_impl.h"

namespace KRO {
namespace ULKA {

namespace {
constexpr uint32_t kListHeaderLen = 8;
// Four 32-bit fields (time, size, index, attribute), then one byte of file type and one giving the
// length of the extension that follows.
constexpr uint32_t kEntryLen = 18;

// Unpacks bit fields, with seconds stored in steps of two and years counted from 1980. A low half
// of 0x53CA holds 10, 30 and 10, which is 10:30:20. Nothing is checked, so a month of 0 passes
// through.
DateTime fromDosTime(uint32_t t) {
    DateTime d{};
    d.second = static_cast<int32_t>(t & 0x1F) * 2;
    d.minute = static_cast<int32_t>((t >> 5) & 0x3F);
    d.hour = static_cast<int32_t>((t >> 11) & 0x1F);
    d.day = static_cast<int32_t>((t >> 16) & 0x1F);
    d.month = static_cast<int32_t>((t >> 21) & 0x0F);
    d.year = static_cast<int32_t>((t >> 25) & 0x7F) + 1980;
    return d;
}
}  // namespace

// Copies at most size bytes and reports in out.index how many it got, moving offset by the same
// number. With 10 bytes left and 18 wanted it copies 10, so callers compare index with the length
// they need.
FileMgrImpl::ConsumeDataBuffer FileMgrImpl::ConsumeChunk(KRODataPointer chunk, uint32_t &offset, uint32_t size) {
    ConsumeDataBuffer out{};
    const uint32_t length = chunk.length > 0 ? static_cast<uint32_t>(chunk.length) : 0;
    // Also protects the subtraction below, which needs offset to be less than length.
    if (chunk.data == nullptr || offset >= length) return out;
    uint32_t n = size < sizeof out.data ? size : static_cast<uint32_t>(sizeof out.data);
    if (n > length - offset) n = length - offset;
    std::memcpy(out.data, static_cast<const uint8_t *>(chunk.data) + offset, n);
    out.index = static_cast<uint16_t>(n);
    offset += n;
    return out;
}

// A state machine that works on the front chunk until it runs short, then drops it and starts the
// next at its transfer header. The list holds pointers only; the blocks stay the caller's to free
// once this returns.
FilePackage FileMgrImpl::parseFileList(std::list<KRODataPointer> fullDataList) {
    FilePackage result{FileType::UNKNOWN, {}};
    ParsingFileListStateEnum state = PARSING_TOTAL_HEADER;
    uint32_t offset = 0;
    while (!fullDataList.empty()) {
        const KRODataPointer chunk = fullDataList.front();
        switch (state) {
            case PARSING_TOTAL_HEADER: {
                offset = 0;
                const ConsumeDataBuffer header = ConsumeChunk(chunk, offset, kTransferHeaderLen);
                if (header.index < kTransferHeaderLen) {
                    state = PARSE_FINISH;
                } else {
                    // Bytes 6 to 9 hold the sequence number. Message 0 alone has the list header
                    // in front of its entries; in later messages they follow the transfer header
                    // directly.
                    state = UlkaLe_Get32(header.data + 6) == 0 ? PARSING_DATA_HEADER : PARSING_FILEINFO;
                }
                break;
            }
            case PARSING_DATA_HEADER: {
                const ConsumeDataBuffer header = ConsumeChunk(chunk, offset, kListHeaderLen);
                if (header.index < kListHeaderLen) {
                    state = PARSE_FINISH;
                } else {
                    ULKA_STATUS("###data->amount = %d, data->len = %d", static_cast<int>(UlkaLe_Get32(header.data)),
                                static_cast<int>(UlkaLe_Get32(header.data + 4)));
                    state = PARSING_FILEINFO;
                }
                break;
            }
            case PARSING_FILEINFO: {
                const ConsumeDataBuffer entry = ConsumeChunk(chunk, offset, kEntryLen);
                // Too few bytes for an entry end this chunk. The rest is not joined to the next
                // one, so an entry must lie whole inside its message.
                if (entry.index < kEntryLen) {
                    state = PARSE_FINISH;
                    break;
                }
                // Set by the first complete entry, even one filtered out below; a result still
                // UNKNOWN means that no entry was read.
                if (result.type == FileType::UNKNOWN) result.type = FileType::MEDIA;
                MediaFile file{};
                file.valid = true;
                file.date = fromDosTime(UlkaLe_Get32(entry.data));
                file.fileSize = UlkaLe_Get32(entry.data + 4);
                file.fileIndex = static_cast<int>(UlkaLe_Get32(entry.data + 8));
                // Its meaning depends on the file type. For a video, 0x05830078 splits into
                // duration 120, frame rate 3, orientation 2 and resolution 5; photos use only the
                // two upper fields, the top one as their ratio.
                const uint32_t attribute = UlkaLe_Get32(entry.data + 12);
                file.fileType = static_cast<MediaFileType>(entry.data[16]);
                const uint8_t extSize = entry.data[17];
                if (file.fileType == MediaFileType::MOV || file.fileType == MediaFileType::MP4) {
                    file.duration = attribute & 0xFFFF;
                    file.frameRate = static_cast<VideoFrameRate>((attribute >> 16) & 0x3F);
                    file.orientation = static_cast<CameraOrientation>((attribute >> 22) & 0x3);
                    file.resolution = static_cast<VideoResolution>((attribute >> 24) & 0xFF);
                } else if (file.fileType == MediaFileType::JPEG || file.fileType == MediaFileType::DNG ||
                           file.fileType == MediaFileType::TIFF) {
                    file.orientation = static_cast<CameraOrientation>((attribute >> 22) & 0x3);
                    file.photoRatio = static_cast<PhotoRatio>((attribute >> 24) & 0xFF);
                }
                file.fileName = GetFileName(file);
                bool listed = file.valid && file.fileSize > 0;
                // Names under this rule need a known suffix and camera tag, so an entry lacking
                // either is left out. TIFF has no suffix here and is skipped for that reason.
                if (listed && nameRule == R11_RULE) {
                    listed = GetSuffixByFileType(file.fileType) != unsupportFileName &&
                             GetFileCameraType(file.fileIndex) != unsupportFileCameraType;
                }
                if (listed) result.media.push_back(file);
                if (extSize > 0) {
                    const uint32_t length = static_cast<uint32_t>(chunk.length);
                    // Steps over the extension but stops at the chunk's end: at offset 90 of 100
                    // with 20 bytes announced, offset becomes 100, and the next read comes back
                    // short and ends the chunk.
                    offset = extSize > length - offset ? length : offset + extSize;
                }
                break;
            }
            case PARSE_FINISH:
            default:
                // The one place a chunk is removed, so each path must come through here for the
                // loop to end.
                fullDataList.pop_front();
                state = PARSING_TOTAL_HEADER;
                break;
        }
    }
    return result;
}

// The camera is in the low four bits of the index: 0x123 ends in 3 and gives "WIDE".
std::string FileMgrImpl::GetFileCameraType(int fileIndex) const {
    switch (fileIndex & 0xF) {
        case 1: return "THRM";
        case 2: return "ZOOM";
        case 3: return "WIDE";
        case 4: return "SCRN";
        case 5: return "SUPR";
        default: return unsupportFileCameraType;
    }
}

std::string FileMgrImpl::GetSuffixByFileType(MediaFileType t) const {
    switch (t) {
        case MediaFileType::JPEG: return ".jpg";
        case MediaFileType::DNG: return ".dng";
        case MediaFileType::MOV: return ".mov";
        case MediaFileType::MP4: return ".mp4";
        default: return unsupportFileName;
    }
}

// Under the R11 rule the bits above the camera tag supply the counter, so index 0x123 contributes
// "_0018_WIDE". Other rules, the unknown one included, use the index modulo 99900: a JPEG with
// index 99901 becomes "KRO_1.jpg".
std::string FileMgrImpl::GetFileName(const MediaFile &file) const {
    if (nameRule == R11_RULE) {
        char name[100];
        std::snprintf(name, sizeof name, "KRO_%04d%02d%02d%02d%02d%02d_%04d_%s%s", file.date.year, file.date.month,
                      file.date.day, file.date.hour, file.date.minute, file.date.second, (file.fileIndex >> 4) & 0x3FFF,
                      GetFileCameraType(file.fileIndex).c_str(), GetSuffixByFileType(file.fileType).c_str());
        return name;
    }
    return "KRO_" + std::to_string(file.fileIndex % 99900) + GetSuffixByFileType(file.fileType);
}

}  // namespace ULKA
}  // namespace KRO

// ArchiveBuilder.h -- a small 7z writer for tests.
//
// Tests build exactly the archive they need in memory: files with names,
// times, attributes, empty files and directories; folders whose coder chain is
// Copy, LZMA, x86 BCJ, BCJ2, PPMd or 7zAES; plain, compressed, encrypted and nested
// encoded headers; and stray properties in the places where a reader must
// skip them. The builder writes the format as this reader expects it:
//
//   signature header (32 bytes)  37 7A BC AF 27 1C, version 0.4, start-header
//                                CRC, next-header offset/size/CRC
//   packed streams               the main folders' packed streams in folder
//                                order, then one packed stream per header
//                                encoding layer (innermost first)
//   next header                  kHeader..., or kEncodedHeader + streams info
//
// It is never linked into the plug-in. LZMA comes from liblzma, the x86
// filter from liblzma's encoder chain, AES and SHA-256 from OpenSSL; these
// exist only where VESKRD_HAVE_ORACLES is 1 (not in the 32-bit build), and
// there the factory functions for those coders are not declared. Copy folders,
// Copy-encoded headers and plain headers work everywhere.
//
// Misuse (a stream file without a folder, files of one folder interleaved with
// another's, a coder without its oracle) throws std::logic_error; a failing
// oracle throws std::runtime_error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesktest {

using Bytes = std::vector<uint8_t>;

// ---- Format primitives, for tests that write header bytes by hand ----------
namespace hdr {

enum PropertyId : uint8_t {
    kEnd = 0x00, kHeader = 0x01, kArchiveProperties = 0x02, kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04, kFilesInfo = 0x05, kPackInfo = 0x06, kUnPackInfo = 0x07,
    kSubStreamsInfo = 0x08, kSize = 0x09, kCRC = 0x0A, kFolder = 0x0B,
    kCodersUnPackSize = 0x0C, kNumUnPackStream = 0x0D, kEmptyStream = 0x0E,
    kEmptyFile = 0x0F, kAnti = 0x10, kName = 0x11, kCTime = 0x12, kATime = 0x13,
    kMTime = 0x14, kWinAttributes = 0x15, kComment = 0x16, kEncodedHeader = 0x17,
    kStartPos = 0x18, kDummy = 0x19,
};

// Method ids as big-endian numbers (the id bytes of a coder).
constexpr uint64_t kMethodCopy = 0x00;
constexpr uint64_t kMethodLzma = 0x030101;
constexpr uint64_t kMethodBcj = 0x03030103;
constexpr uint64_t kMethodBcj2 = 0x0303011B;
constexpr uint64_t kMethodAes = 0x06F10701;
constexpr uint64_t kMethodLzma2 = 0x21;
constexpr uint64_t kMethodDelta = 0x03;
constexpr uint64_t kMethodBcjShort = 0x04;
constexpr uint64_t kMethodPowerPc = 0x03030205, kMethodPowerPcShort = 0x05;
constexpr uint64_t kMethodIa64 = 0x03030401, kMethodIa64Short = 0x06;
constexpr uint64_t kMethodArm = 0x03030501, kMethodArmShort = 0x07;
constexpr uint64_t kMethodArmThumb = 0x03030701, kMethodArmThumbShort = 0x08;
constexpr uint64_t kMethodSparc = 0x03030805, kMethodSparcShort = 0x09;
constexpr uint64_t kMethodArm64 = 0x0A;
constexpr uint64_t kMethodDeflate = 0x040108;
constexpr uint64_t kMethodDeflate64 = 0x040109;
constexpr uint64_t kMethodBzip2 = 0x040202;
constexpr uint64_t kMethodZstd = 0x04F71101;
constexpr uint64_t kMethodPpmd = 0x030401;
constexpr uint64_t kMethodBrotli = 0x04F71102;
constexpr uint64_t kMethodRiscV = 0x0B;
constexpr uint64_t kMethodSwap2 = 0x020302, kMethodSwap4 = 0x020304;
constexpr uint64_t kMethodLz4 = 0x04F71104, kMethodLz5 = 0x04F71105, kMethodLizard = 0x04F71106;

// CRC-32 (reflected, polynomial 0xEDB88320) as zlib's crc32(crc, data, size).
uint32_t Crc32(const uint8_t *data, size_t size, uint32_t crc = 0);
inline uint32_t Crc32(const Bytes &data) { return Crc32(data.data(), data.size()); }

// The 7z variable-length number in its shortest form.
void AppendNumber(Bytes &out, uint64_t value);
Bytes Number(uint64_t value);
void AppendLe32(Bytes &out, uint32_t value);
void AppendLe64(Bytes &out, uint64_t value);
// Bits most significant first, the last byte padded with zero bits.
void AppendBitVector(Bytes &out, const std::vector<bool> &bits);
// The all-defined byte 1 when every item is set, else 0 and the bit vector.
void AppendDefinedVector(Bytes &out, const std::vector<bool> &defined);
// Method id bytes, big-endian, without leading zero bytes but at least one
// (Copy is the single byte 00).
Bytes MethodIdBytes(uint64_t methodId);

// UTF-8 to UTF-16 code units (surrogate pairs above U+FFFF). Invalid UTF-8
// throws std::logic_error; tests that need invalid names give raw units.
std::vector<uint16_t> Utf8ToUtf16(const std::string &text);
// The units as UTF-16LE bytes, optionally with a 0 unit after them.
Bytes Utf16Le(const std::vector<uint16_t> &units, bool terminator);

}  // namespace hdr

// ---- Coders -----------------------------------------------------------------

struct LzmaOptions {
    uint32_t lc = 3, lp = 0, pb = 2;
    uint32_t dictionarySize = 1u << 16;
    uint32_t preset = 6;       // liblzma preset for the other encoder settings
    bool endMarker = false;    // write the end-of-payload marker
};

struct AesOptions {
    std::string password = "password";  // UTF-8, written as UTF-16LE
    std::optional<Bytes> rawPassword;   // the key-derivation bytes as given (overrides password)
    uint32_t cyclesPower = 6;           // 2^cyclesPower SHA-256 rounds
    Bytes salt = {0x5A, 0x17, 0xC3, 0x08};
    Bytes iv = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
};

struct Lzma2Options {
    uint32_t dictionarySize = 1u << 20;  // rounded up to the next size the property byte can name
    uint32_t preset = 6;
    // Nonzero: the data is cut into blocks of this size, each encoded on its
    // own and the streams spliced (as multi-threaded encoders write them:
    // every block starts with a dictionary reset).
    size_t blockSize = 0;
};

// LZ4 as 7z writers store it: LZ4 frames (liblz4's frame encoder), each
// behind the 12-byte skippable frame that gives its size when sizeHint is set.
struct Lz4Options {
    int level = 1;
    int blockSizeId = 4;  // 4: 64 KiB, 5: 256 KiB, 6: 1 MiB, 7: 4 MiB
    bool linked = false;
    bool blockChecksum = false;
    bool contentChecksum = true;
    bool contentSize = true;
    bool sizeHint = true;
    size_t frameSize = 0;  // 0: one frame; else a new frame every frameSize bytes
};

// One coder of a folder. The builder encodes with the coder's own settings
// and writes the matching method id and properties unless overridden.
struct Coder {
    enum class Kind { Copy, Lzma, Bcj, Aes, Lzma2, Branch, Delta, Deflate, Bzip2, Deflate64, Ppmd, Zstd, Brotli, Lz4, RiscV, Swap };
    Kind kind = Kind::Copy;
    LzmaOptions lzma;
    AesOptions aes;
    Lzma2Options lzma2;
    uint64_t branchMethod = 0;     // Branch: the converter's method id (long or short form)
    uint32_t branchStart = 0;      // Branch, RiscV: start offset, written as 4 property bytes when nonzero
    uint32_t deltaDistance = 1;    // Delta: 1..256
    int deflateLevel = 6;          // Deflate: zlib level 0..9
    int deflateStrategy = 0;       // Deflate: zlib strategy (Z_DEFAULT_STRATEGY, Z_FIXED, ...)
    int bzip2BlockSize = 9;        // BZip2: block size in 100 kB units, 1..9
    uint32_t ppmdOrder = 6;        // PPMd: model order 2..64
    uint32_t ppmdMemory = 1u << 24;  // PPMd: model memory in bytes
    int zstdLevel = 3;             // ZSTD: libzstd's level, also written as property byte 2
    bool zstdChecksum = false;     // ZSTD: frames carry their content checksum
    bool zstdFramed = false;       // ZSTD: an empty frame and a size frame before the data frame
    int zstdWindowLog = 0;         // ZSTD: nonzero, the window (and no content size in the frame)
    int brotliQuality = 5;         // Brotli: libbrotli's quality 0..11
    int brotliWindow = 22;         // Brotli: window bits 10..24
    size_t brotliUnit = 0;         // Brotli: bytes per unit (0: one unit for all)
    Lz4Options lz4;
    int swapWidth = 2;             // Swap: 2 (SWAP2) or 4 (SWAP4)
    std::optional<Bytes> methodIdBytes;        // id bytes written in place of the real id
    std::optional<Bytes> propertiesOverride;   // written in place of the real properties

    static Coder Copy() { return Coder{}; }
    // Dynamic-code blocks from the test writer (no library writes Deflate64).
    static Coder Deflate64() {
        Coder c;
        c.kind = Kind::Deflate64;
        return c;
    }
    // PPMd through the tests' own encoder (PpmdEncoder.h): no oracle needed.
    static Coder Ppmd(uint32_t order = 6, uint32_t memorySize = 1u << 24);
    // RISC-V with the tests' own encoder; SWAP2 / SWAP4 (width 2 or 4).
    static Coder RiscV(uint32_t startOffset = 0);
    static Coder Swap(int width);
#if VESKRD_HAVE_ORACLES
    static Coder Lzma(const LzmaOptions &options = {});
    static Coder Bcj();
    static Coder Aes(const AesOptions &options = {});
    static Coder Aes(const std::string &password);
    static Coder Lzma2(const Lzma2Options &options = {});
    // PowerPC, IA-64, ARM, ARM-Thumb, SPARC or ARM64, by method id (long or short).
    static Coder Branch(uint64_t methodId, uint32_t startOffset = 0);
    static Coder Delta(uint32_t distance);
    static Coder Deflate(int level = 6, int strategy = 0);
    static Coder Bzip2(int blockSize = 9);
    static Coder Zstd(int level = 3, bool checksum = false, bool framed = false);
    // Brotli in the 16-byte units of multi-threaded writers, each unit
    // unitSize bytes of the input (0: one unit).
    static Coder Brotli(int quality = 5, int window = 22, size_t unitSize = 0);
    static Coder Lz4(const Lz4Options &options = {});
#endif
    uint64_t MethodId() const;
    Bytes Properties() const;  // the property bytes the coder writes
};

// A folder: a chain of coders (coder 0 reads the packed stream, each next one
// reads the output of the one before; bind pairs (i, i-1)), or the four-coder
// BCJ2 shape: coders 0, 1, 2 carry the jump, call and main streams, coder 3 is
// BCJ2; packedStreams [2, 6, 1, 0]; bind pairs (5,0), (4,1), (3,2); packed
// streams in order: main, range-coded, call, jump.
struct Folder {
    std::vector<Coder> chain = {Coder::Copy()};
    bool bcj2 = false;
    Coder bcj2Main = Coder::Copy(), bcj2Call = Coder::Copy(), bcj2Jump = Coder::Copy();
    uint32_t bcj2ConvertMask = 0xFFFFFFFF;
    bool storeUnpackCrc = true;
    // Unpacked bytes of a folder that no file uses (its substream count is 0).
    Bytes dataWithoutFiles;
    // Bytes after the coded stream in the first packed stream (counted in
    // its packed size): what a coder must do with bytes after its end.
    Bytes packedTail;

    static Folder Copy() { return Folder{}; }
    static Folder Chain(std::vector<Coder> coders);
    static Folder Bcj2(Coder main = Coder::Copy(), Coder call = Coder::Copy(),
                       Coder jump = Coder::Copy());
#if VESKRD_HAVE_ORACLES
    static Folder Lzma(const LzmaOptions &options = {});
    static Folder LzmaBcj(const LzmaOptions &options = {});
    static Folder CopyBcj();
    static Folder AesLzma(const AesOptions &aes = {}, const LzmaOptions &lzma = {});
    static Folder AesAlone(const AesOptions &aes = {});
    static Folder Lzma2(const Lzma2Options &options = {});
#endif
};

// One entry of the file list.
struct File {
    std::string name;                                 // UTF-8
    std::optional<std::vector<uint16_t>> rawName;     // UTF-16 units written as given, then a 0 unit
    Bytes data;
    bool isDirectory = false;
    bool hasStream = true;  // false: directory or empty file (kEmptyStream)
    std::optional<uint64_t> mtime;       // FILETIME
    bool storeCrc = true;                // digest in kSubStreamsInfo
    std::optional<uint32_t> attributes;  // kWinAttributes
    std::optional<uint64_t> ctime;       // kCTime (FILETIME)
    std::optional<uint64_t> atime;       // kATime (FILETIME)
    bool anti = false;                   // kAnti: an anti-item (needs hasStream false)
    int folder = -1;                     // set by ArchiveBuilder::Add

    static File Regular(std::string name, Bytes data, std::optional<uint64_t> mtime = {});
    static File Regular(std::string name, const std::string &text, std::optional<uint64_t> mtime = {});
    static File Empty(std::string name, std::optional<uint64_t> mtime = {});
    static File Directory(std::string name, std::optional<uint64_t> mtime = {});
};

// An unknown or skipped property: ID, size, data (size defaults to the data's).
struct RawProperty {
    uint64_t id = hdr::kDummy;
    Bytes data;
    std::optional<uint64_t> sizeOverride;

    RawProperty() = default;
    RawProperty(uint64_t id_, Bytes data_, std::optional<uint64_t> size = {})
        : id(id_), data(std::move(data_)), sizeOverride(size) {}
};

// Where extra properties go. Each is a spot in which the reader skips IDs it
// does not handle.
enum class Place {
    PackInfoBeforeSize,        // kPackInfo: between the count and kSize
    PackInfoEnd,               // kPackInfo: after the sizes (and kCRC), before kEnd
    UnpackInfoBeforeFolder,    // kUnPackInfo: before kFolder
    UnpackInfoBeforeSizes,     // kUnPackInfo: before kCodersUnPackSize
    UnpackInfoEnd,             // kUnPackInfo: after kCRC, before kEnd
    SubStreamsStart,           // kSubStreamsInfo: before kNumUnPackStream
    SubStreamsEnd,             // kSubStreamsInfo: before kEnd
    FilesInfoStart,            // kFilesInfo: first property
    FilesInfoEnd,              // kFilesInfo: last property, before kEnd
};

// One encoding of the header: the header bytes become the unpacked output of
// this folder, which kEncodedHeader describes. Folder::Lzma() compresses,
// Folder::AesLzma() encrypts, Folder::Copy() works without oracles.
using HeaderEncoding = Folder;

struct HeaderOptions {
    bool names = true;               // kName
    bool mtimes = true;              // kMTime when some file has a time
    bool filesInfo = true;           // kFilesInfo (false: the header ends after the streams)
    bool packCrcs = false;           // kCRC in kPackInfo
    // kSubStreamsInfo in the main streams (written even when it holds only
    // kEnd). Without it each folder is one substream with the folder's CRC.
    bool subStreamsInfo = true;
    std::optional<std::vector<RawProperty>> archiveProperties;  // kArchiveProperties with these
    std::vector<HeaderEncoding> encodings;  // applied in order: [0] encodes the plain header
    uint8_t majorVersion = 0, minorVersion = 4;
};

// Where things landed in the last Build(); offsets are from the archive start.
struct Layout {
    std::vector<uint64_t> packStreamOffsets;  // main packed streams, in order
    std::vector<uint64_t> packStreamSizes;
    std::vector<uint64_t> headerStreamOffsets;  // one per header encoding layer
    std::vector<uint64_t> headerStreamSizes;
    uint64_t nextHeaderOffset = 0;  // absolute (the stored field is this - 32)
    uint64_t nextHeaderSize = 0;
};

class ArchiveBuilder {
public:
    // Adds a folder; returns its index.
    int AddFolder(Folder folder);
    // Adds a file to the file list; a file with a stream goes into the folder
    // given, or into a new Copy folder of its own when folder is -1.
    ArchiveBuilder &Add(File file, int folder = -1);
    // Adds a folder holding these files (solid), in this order.
    int AddSolid(Folder folder, std::vector<File> files);

    HeaderOptions &header() { return header_; }
    void AddProperty(Place place, RawProperty property);
    // Replaces the generated plain header (encodings still apply).
    void SetPlainHeader(Bytes header) { plainOverride_ = std::move(header); }

    std::vector<File> &files() { return files_; }
    std::vector<Folder> &folders() { return folders_; }

    // The whole archive; also fills layout().
    Bytes Build();
    const Layout &layout() const { return layout_; }

    // Pieces of the archive without building it whole:
    Bytes PlainHeader();  // kHeader... as the archive would hold it before encoding
    Bytes PackedData();   // the main packed streams back to back

private:
    struct EncodedFolder {
        std::vector<Bytes> packed;  // packed streams, in packed-stream order
        std::vector<uint64_t> unpackSizes;
        uint32_t unpackCrc = 0;
    };
    static EncodedFolder EncodeFolder(const Folder &folder, const Bytes &unpacked);
    void EncodeAll(std::vector<EncodedFolder> &out) const;
    void WriteStreamsInfo(Bytes &out, uint64_t packPos, const std::vector<Folder> &folders,
                          const std::vector<EncodedFolder> &encoded, bool main) const;
    void WriteSubStreams(Bytes &out) const;
    void WriteFilesInfo(Bytes &out) const;
    Bytes MakePlainHeader(const std::vector<EncodedFolder> &encoded) const;
    void Extras(Bytes &out, Place place, bool main) const;

    std::vector<Folder> folders_;
    std::vector<File> files_;
    HeaderOptions header_;
    std::map<Place, std::vector<RawProperty>> extras_;
    std::optional<Bytes> plainOverride_;
    Layout layout_;
};

// Archive-level helpers for tests that damage or assemble archives.

// Recomputes the start-header CRC (bytes 8..11 over 12..31).
void FixStartHeaderCrc(Bytes &archive);
// Recomputes the next-header CRC from the offset and size fields; also fixes
// the start-header CRC.
void FixNextHeaderCrc(Bytes &archive);
// A signature header, the packed data and the header bytes, with correct
// offset, size and CRCs. Empty header bytes give the 32-byte empty archive
// when packedData is empty too.
Bytes WrapHeader(const Bytes &packedData, const Bytes &headerBytes,
                 uint8_t majorVersion = 0, uint8_t minorVersion = 4);

// Encoders used by the builder, exposed for tests that check data directly.
#if VESKRD_HAVE_ORACLES
Bytes LzmaEncodeRaw(const Bytes &data, const LzmaOptions &options);
Bytes Lz4Encode(const Bytes &data, const Lz4Options &options);  // the packed stream of an LZ4 coder
Bytes X86Filter(const Bytes &data);  // the x86 BCJ encoding of data, start offset 0
Bytes AesKey(const AesOptions &options);  // the 32-byte key of 7zAES
Bytes AesEncrypt(const Bytes &data, const AesOptions &options);  // zero-padded to 16
Bytes PasswordBytes(const AesOptions &options);  // UTF-16LE or raw
#endif

}  // namespace vesktest

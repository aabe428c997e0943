// The framing of the contents that a caller writes on the standard input of `vorbind-dialog`, and
// the result line that the program writes back. Shared by the library (which writes) and the program
// (which reads); vorbind/README.md documents the same format for callers in other languages or
// libraries.
//
//   vorbind-dialog 1 <mode>\n          mode: "error" or "task"
//   <name> <length>\n<bytes>\n         any number of records, in any order
//   end\n
//
// <name> is lower-case letters; <length> is the decimal byte count of <bytes>, which are taken
// verbatim (any bytes, line feeds included) and followed by one line feed.
#ifndef VORBIND64_DIALOG_PROTOCOL_H
#define VORBIND64_DIALOG_PROTOCOL_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbind::protocol {

inline constexpr std::string_view kMagic = "vorbind-dialog 1 ";
// Bounds that keep a broken or hostile writer from making the program allocate without limit.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxTotalBytes = std::size_t{64} << 20;

// Appends one record.
void AppendRecord(std::string& out, std::string_view name, std::string_view bytes);
// The header line of a mode.
std::string Header(std::string_view mode);
inline constexpr std::string_view kEnd = "end\n";

// Decoded contents: the mode and every record in the order received.
struct Contents {
    std::string mode;
    std::vector<std::pair<std::string, std::string>> records;

    // The last record of that name, if any.
    const std::string* Find(std::string_view name) const;
};

// Incremental reader: feed it bytes as they arrive; it reports when "end" was read or the input is
// malformed.
class Reader {
public:
    enum class State { NeedMore, Done, Malformed };

    State Feed(const char* data, std::size_t size);
    State GetState() const { return m_state; }
    const Contents& GetContents() const { return m_contents; }
    const std::string& GetError() const { return m_error; }

private:
    State Parse();
    State Fail(std::string error);

    std::string m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_total = 0;
    bool m_headerRead = false;
    Contents m_contents;
    State m_state = State::NeedMore;
    std::string m_error;
};

// Result lines written by the program on its standard output, and its exit statuses.
inline constexpr std::string_view kResultClosed = "closed";
inline constexpr std::string_view kResultInner = "inner";
inline constexpr std::string_view kResultLink = "link";
inline constexpr std::string_view kResultUnavailable = "unavailable";
inline constexpr std::string_view kResultInvalid = "invalid";
inline constexpr int kExitClosed = 0;
inline constexpr int kExitChosen = 1;
inline constexpr int kExitInvalid = 2;
inline constexpr int kExitUnavailable = 3;

}  // namespace vorbind::protocol

#endif  // VORBIND64_DIALOG_PROTOCOL_H

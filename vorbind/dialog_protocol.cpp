/*
 * Writes and reads a framed byte stream: a mode line, length-prefixed records, then an end line.
 * Feed buffers input in pieces of any size and runs Parse, which resumes at m_pos and moves past a
 * header or record only once it is complete. Done and Malformed are final: later Feed calls return
 * the same state and ignore their data.
 */
#include "dialog_protocol.h"

#include <charconv>

namespace vorbind::protocol {

void AppendRecord(std::string& out, std::string_view name, std::string_view bytes) {
    out.append(name);
    out.push_back(' ');
    out.append(std::to_string(bytes.size()));
    out.push_back('\n');
    out.append(bytes);
    out.push_back('\n');
}

std::string Header(std::string_view mode) {
    std::string header(kMagic);
    header.append(mode);
    header.push_back('\n');
    return header;
}

const std::string* Contents::Find(std::string_view name) const {
    // Searches backwards, so the latest of several records with one name wins; the pointer is into
    // records and lasts only while that vector is unchanged.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->first == name) return &it->second;
    }
    return nullptr;
}

Reader::State Reader::Feed(const char* data, std::size_t size) {
    if (m_state != State::NeedMore) return m_state;
    m_total += size;
    // Counts all bytes ever fed, not those still buffered, so dropping consumed input does not
    // loosen the limit.
    if (m_total > kMaxTotalBytes) return Fail("input larger than the limit");
    m_buffer.append(data, size);
    m_state = Parse();
    // Drop what was consumed so that a long input is not kept twice.
    if (m_pos > (std::size_t{1} << 16)) {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    return m_state;
}

Reader::State Reader::Fail(std::string error) {
    m_error = std::move(error);
    m_state = State::Malformed;
    return m_state;
}

Reader::State Reader::Parse() {
    // Header and record lines are short; a longer line without a line feed is not this format.
    constexpr std::size_t kMaxLine = 256;
    for (;;) {
        const std::size_t eol = m_buffer.find('\n', m_pos);
        if (eol == std::string::npos) {
            if (m_buffer.size() - m_pos > kMaxLine) return Fail("line too long");
            return State::NeedMore;
        }
        const std::string_view line(m_buffer.data() + m_pos, eol - m_pos);
        if (line.size() > kMaxLine) return Fail("line too long");
        if (!m_headerRead) {
            if (line.substr(0, kMagic.size()) != kMagic) return Fail("not a vorbind-dialog input");
            m_contents.mode = std::string(line.substr(kMagic.size()));
            if (m_contents.mode != "error" && m_contents.mode != "task") return Fail("unknown mode");
            m_headerRead = true;
            m_pos = eol + 1;
            continue;
        }
        // Must come before the blank check, which would reject "end" as a malformed record line.
        if (line == kEnd.substr(0, kEnd.size() - 1)) {
            m_pos = eol + 1;
            return State::Done;
        }
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos || blank == 0) return Fail("malformed record line");
        const std::string_view name = line.substr(0, blank);
        for (char c : name) {
            if (c < 'a' || c > 'z') return Fail("malformed record name");
        }
        const std::string_view number = line.substr(blank + 1);
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), length);
        // The number must fill the rest of the line: "5x", a second blank, a sign or an
        // overflowing value fails.
        if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
            return Fail("malformed record length");
        }
        if (length > kMaxRecordBytes) return Fail("record larger than the limit");
        // The record's bytes and their closing line feed must all be there before it is taken.
        const std::size_t start = eol + 1;
        // m_pos still points at the record line, so the next Feed parses it again. For "details 5"
        // at offset 0, start is 10 and 16 buffered bytes are needed.
        if (m_buffer.size() < start + length + 1) return State::NeedMore;
        if (m_buffer[start + length] != '\n') return Fail("record not ended by a line feed");
        m_contents.records.emplace_back(std::string(name), m_buffer.substr(start, length));
        m_pos = start + length + 1;
    }
}

}  // namespace vorbind::protocol

// The first generation's error log: one UTF-16LE XML document that grows across runs of the client.
// Internal to QOX_x64_dbg; the runtime manager owns the one recorder of the process.
#ifndef QOX_X64_DBG_XMLLOGRECORDER_H_
#define QOX_X64_DBG_XMLLOGRECORDER_H_

#include <cstdint>
#include <mutex>
#include <string>

namespace exceptions {
class IException;
}

namespace dll_management {

// Layout of the file, all on one line:
//   [byte-order mark] <?xml version="1.0" encoding="utf-16"?><root> <error>...</error>... </root>
// Each run appends in front of the closing tag and writes the closing tag again when the recorder is
// destroyed, so the file is a complete document between runs. A log that a crashed run left without
// its closing tag keeps its complete entries; a file that is not such a log is moved aside, never
// overwritten.
//
// Construction and destruction happen while no other thread can reach the recorder; `Record` may be
// called from any thread.
class XmlLogRecorder {
public:
    // Opens or creates the file and positions the writer for appending. Raises (a thrown
    // exceptions::IException*, non-fatal) when the file cannot be opened, read or prepared; the
    // file is then left as it was, or moved aside when it was not a log.
    explicit XmlLogRecorder(const std::wstring& path);
    XmlLogRecorder(const XmlLogRecorder&) = delete;
    XmlLogRecorder& operator=(const XmlLogRecorder&) = delete;
    // Writes the document end. A failure is shown, not raised; the file is closed anyway.
    ~XmlLogRecorder();

    // Appends one entry for this exception (not for its inner exceptions). Failures are shown, not
    // raised, and leave the file without the entry; a log that keeps failing is shown once, and again
    // only after an entry was written in between. Thread-safe: entries never interleave. A null
    // exception records nothing.
    void Record(const exceptions::IException* exception);

    // Replaces "&", "<" and ">" by their entities; every other character is kept.
    static std::wstring Escape(const std::wstring& text);

    // The name under which a file that is not a log was moved aside: the path followed by ".old",
    // or by ".old.2", ".old.3", ... when that name is taken. Empty when nothing was moved.
    const std::wstring& GetMovedAsidePath() const noexcept { return m_movedAsidePath; }

    // The open log file and the byte offset at which the next entry goes.
    struct Stream {
        int fd = -1;
        std::uint64_t position = 0;
    };

private:
    void PrepareStream(Stream& stream, bool created);
    void StartNewLog(Stream& stream, bool writeByteOrderMark);
    void MoveAsideAndCreate(Stream& stream);

    Stream m_writer;
    std::mutex m_lock;
    // The last write failed (and was shown); guarded by m_lock.
    bool m_failing = false;
    std::string m_path;
    std::wstring m_widePath;
    std::wstring m_movedAsidePath;
};

}  // namespace dll_management

#endif  // QOX_X64_DBG_XMLLOGRECORDER_H_

// The first generation's XML error log: opening or creating the file (safely in a set-user-ID
// process), finding where to append, moving aside a file that is no log, and writing one entry per
// exception as UTF-16LE.
#include "xmllogrecorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CTL/array.h"
#include "dll_management_internal.h"
#include "exceptions.h"
#include "exceptions_internal.h"

namespace dll_management {
namespace {

// The recorder is part of the framework-management module; its errors name that module's source.
constexpr const wchar_t* kFile = L"dll_management.cpp";

constexpr const wchar_t* kConstructorSignature =
    L"__cdecl dll_management::XmlLogRecorder::XmlLogRecorder(const class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
constexpr const wchar_t* kPrepareStreamSignature =
    L"void __cdecl dll_management::XmlLogRecorder::PrepareStream(struct "
    L"dll_management::XmlLogRecorder::Stream &,bool)";
constexpr const wchar_t* kStartNewLogSignature =
    L"void __cdecl dll_management::XmlLogRecorder::StartNewLog(struct "
    L"dll_management::XmlLogRecorder::Stream &,bool)";
constexpr const wchar_t* kMoveAsideSignature =
    L"void __cdecl dll_management::XmlLogRecorder::MoveAsideAndCreate(struct "
    L"dll_management::XmlLogRecorder::Stream &)";
constexpr const wchar_t* kRecordSignature =
    L"void __cdecl dll_management::XmlLogRecorder::Record(const class exceptions::IException *)";
constexpr const wchar_t* kDestructorSignature = L"__cdecl dll_management::XmlLogRecorder::~XmlLogRecorder(void)";

constexpr const wchar_t* kOpenFailed =
    L"Runtime error: SHCreateStreamOnFileEx failed to open/create output XML log file.";
constexpr const wchar_t* kReadFailed = L"Runtime error: ISequentialStream::Read failed to read the XML log file.";
constexpr const wchar_t* kSeekFailed = L"Runtime error: ISequentialStream::Seek failed to rewind the XML log file.";
constexpr const wchar_t* kStartDocumentFailed =
    L"Runtime error: IXmlWriter::WriteStartDocument failed. See XmlLite error code.";
constexpr const wchar_t* kWriteRawFailed = L"Runtime error: IXmlWriter::WriteRaw failed. See XmlLite error code.";
constexpr const wchar_t* kMoveAsideFailed =
    L"Runtime error: the XML log file is not an error log and could not be moved aside.";
constexpr const wchar_t* kMovedAside =
    L"Runtime error: the XML log file was not an error log; it has been moved aside and a new log started.";

// What XmlLite writes for WriteStartDocument(XmlStandalone_Omit) with the encoding name "utf-16".
constexpr std::wstring_view kDeclaration = L"<?xml version=\"1.0\" encoding=\"utf-16\"?>";
constexpr std::wstring_view kDocumentStart = L"<root>";
constexpr std::wstring_view kDocumentEnd = L"</root>";
constexpr std::wstring_view kEntryEnd = L"</error>";
constexpr char kByteOrderMark[] = {'\xff', '\xfe'};
// UTF-16: two bytes a character.
constexpr std::uint64_t kDocumentEndBytes = 2 * kDocumentEnd.size();

// Appends text as UTF-16LE. wchar_t holds whole code points here; those beyond the basic plane become
// surrogate pairs, and values that are no code point at all become U+FFFD so that the file stays valid.
void AppendUtf16(std::string& out, std::wstring_view text) {
    auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>((u >> 8) & 0xff));
    };
    for (wchar_t c : text) {
        auto cp = static_cast<std::uint32_t>(c);
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            cp = 0xfffd;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xd800 + (cp >> 10));
            unit(0xdc00 + (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
}

std::string Utf16(std::wstring_view text) {
    std::string out;
    AppendUtf16(out, text);
    return out;
}

[[noreturn]] void Raise(const wchar_t* what, const wchar_t* function, unsigned long line, int error,
                        const std::wstring& why = L"") {
    const std::wstring details = Internal::GetFileErrorDetails(error) + (why.empty() ? L"" : L": " + why);
    exceptions::RaiseException(what, false, function, kFile, line, details.c_str(), nullptr);
}

void Show(const wchar_t* what, const wchar_t* function, unsigned long line, const std::wstring& details) {
    exceptions::ShowException(what, false, function, kFile, line, details.c_str(), nullptr);
}

// Writes all of data at offset. Returns 0 on success, else the errno of the failure.
int WriteAt(int fd, const std::string& data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Reads exactly size bytes at offset. Returns 0 on success, else the errno (EIO for a short file).
int ReadAt(int fd, char* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Opens the log for reading and writing and takes the lock that stands in for deny-write sharing:
// a second recorder on the same file, in this process or another, cannot open it while this one
// holds it. Returns the descriptor, or -1 with errno set.
//
// In a secure process (set-user-ID) the log's path may lie where the caller can write: the file is
// opened without following a link, a new one is created exclusively, and an existing one must be a
// regular file of the effective user with no other name (a hard link to a file the caller could not
// write). Otherwise the open fails with EACCES (ELOOP for a link) and why says so.
int OpenLocked(const std::string& path, int flags, std::wstring& why) {
    const bool secure = Internal::IsSecureProcess();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | flags | (secure ? O_NOFOLLOW : 0), 0666);
    if (fd < 0) {
        if (secure && errno == ELOOP) {
            why = L"in a set-user-ID process the log file may not be a symbolic link";
            errno = ELOOP;
        }
        return -1;
    }
    if (secure) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
            status.st_nlink != 1) {
            why =
                L"in a set-user-ID process the log file must be a regular file of the effective user with no other "
                L"name";
            ::close(fd);
            errno = EACCES;
            return -1;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Renames without ever replacing an existing file. Returns 0 on success, else the errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // File systems without the no-replace rename still refuse to link over an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

// Finds the last occurrence of pattern (UTF-16LE bytes) that starts at an even offset not below
// `from` and sets end to the offset just past it, or to 0 when there is none. Returns 0, or the errno
// of a failed read. Reads the file backwards in blocks so that a large file is not loaded whole.
int FindLastEnd(int fd, std::uint64_t from, std::uint64_t size, const std::string& pattern, std::uint64_t& end) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    end = 0;
    const std::uint64_t patternSize = pattern.size();
    if (size < from + patternSize) {
        return 0;
    }
    // Candidate starts are even offsets in [from, size - patternSize]; each block covers the starts
    // in [blockStart, blockLimit) and reads the pattern length beyond them.
    std::uint64_t blockLimit = size - patternSize + 1;
    std::vector<char> buffer;
    while (blockLimit > from) {
        const std::uint64_t blockStart = blockLimit - from > kBlock ? blockLimit - kBlock : from;
        const std::uint64_t length = blockLimit - blockStart + patternSize - 1;
        buffer.resize(static_cast<std::size_t>(length));
        if (const int error = ReadAt(fd, buffer.data(), buffer.size(), blockStart); error != 0) {
            return error;
        }
        for (std::uint64_t start = blockLimit - 1;; --start) {
            if (start % 2 == 0 &&
                std::memcmp(buffer.data() + (start - blockStart), pattern.data(), pattern.size()) == 0) {
                end = start + patternSize;
                return 0;
            }
            if (start == blockStart) {
                break;
            }
        }
        blockLimit = blockStart;
    }
    return 0;
}

}  // namespace

XmlLogRecorder::XmlLogRecorder(const std::wstring& path) : m_path(Internal::NarrowToUtf8(path)), m_widePath(path) {
    // 1. Open the existing file; only when there is none, create it.
    bool created = false;
    std::wstring why;
    m_writer.fd = OpenLocked(m_path, 0, why);
    if (m_writer.fd < 0) {
        if (!why.empty()) {
            Raise(kOpenFailed, kConstructorSignature, __LINE__, errno, why);
        }
        m_writer.fd = OpenLocked(m_path, errno == ENOENT ? O_CREAT | O_EXCL : 0, why);
        if (m_writer.fd < 0) {
            Raise(kOpenFailed, kConstructorSignature, __LINE__, errno, why);
        }
        created = true;
    }
    // 2. Find where to append; a failure closes the file again.
    try {
        PrepareStream(m_writer, created);
    } catch (...) {
        ::close(m_writer.fd);
        throw;
    }
}

// Decides where the next entry goes:
// - the file ends with the document end: just in front of it (the next write overwrites it);
// - the file is empty: a new log, in place (there is nothing to keep);
// - the file starts as one of our logs but lacks its end (its run did not close the recorder):
//   just behind its last complete entry, dropping any partly written one, so no entry is lost;
// - anything else is not our log: it is moved aside and a new log is started in a new file.
void XmlLogRecorder::PrepareStream(Stream& stream, bool created) {
    struct stat info {};
    if (::fstat(stream.fd, &info) != 0) {
        Raise(kReadFailed, kPrepareStreamSignature, __LINE__, errno);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0) {
        // A file that existed gets no byte-order mark, as the writer then appends without one.
        StartNewLog(stream, created);
        return;
    }

    if (size >= kDocumentEndBytes) {
        ctl::Array<wchar_t> tail(kDocumentEnd.size() + 1);
        char bytes[kDocumentEndBytes];
        if (const int error = ReadAt(stream.fd, bytes, sizeof bytes, size - kDocumentEndBytes); error != 0) {
            Raise(kReadFailed, kPrepareStreamSignature, __LINE__, error);
        }
        for (std::uint64_t i = 0; i < kDocumentEnd.size(); ++i) {
            tail(i) = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        }
        tail(kDocumentEnd.size()) = L'\0';
        if (kDocumentEnd == tail.GetPtr()) {
            stream.position = size - kDocumentEndBytes;
            return;
        }
    }

    // Our head, with or without the byte-order mark.
    const std::string head = Utf16(kDeclaration) + Utf16(kDocumentStart);
    std::uint64_t headEnd = 0;
    if (size >= head.size()) {
        std::vector<char> start(head.size() + sizeof kByteOrderMark);
        const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(size, start.size()));
        if (const int error = ReadAt(stream.fd, start.data(), available, 0); error != 0) {
            Raise(kReadFailed, kPrepareStreamSignature, __LINE__, error);
        }
        if (std::memcmp(start.data(), head.data(), head.size()) == 0) {
            headEnd = head.size();
        } else if (available == start.size() && std::memcmp(start.data(), kByteOrderMark, sizeof kByteOrderMark) == 0 &&
                   std::memcmp(start.data() + sizeof kByteOrderMark, head.data(), head.size()) == 0) {
            headEnd = start.size();
        }
    }
    if (headEnd == 0) {
        MoveAsideAndCreate(stream);
        return;
    }

    std::uint64_t keep = 0;
    if (const int error = FindLastEnd(stream.fd, headEnd, size, Utf16(kEntryEnd), keep); error != 0) {
        Raise(kReadFailed, kPrepareStreamSignature, __LINE__, error);
    }
    if (keep == 0) {
        keep = headEnd;
    }
    if (::ftruncate(stream.fd, static_cast<off_t>(keep)) != 0) {
        Raise(kSeekFailed, kPrepareStreamSignature, __LINE__, errno);
    }
    stream.position = keep;
}

void XmlLogRecorder::StartNewLog(Stream& stream, bool writeByteOrderMark) {
    // The texts are made first: running out of memory for them leaves the file as it was.
    std::string start;
    if (writeByteOrderMark) {
        start.append(kByteOrderMark, sizeof kByteOrderMark);
    }
    AppendUtf16(start, kDeclaration);
    const std::string root = Utf16(kDocumentStart);
    // 1. Rewind and discard what the file held.
    if (::ftruncate(stream.fd, 0) != 0) {
        Raise(kSeekFailed, kStartNewLogSignature, __LINE__, errno);
    }
    stream.position = 0;
    // 2. The declaration, behind the mark when the file is new.
    if (const int error = WriteAt(stream.fd, start, stream.position); error != 0) {
        Raise(kStartDocumentFailed, kStartNewLogSignature, __LINE__, error);
    }
    stream.position += start.size();
    // 3. The document start.
    if (const int error = WriteAt(stream.fd, root, stream.position); error != 0) {
        Raise(kWriteRawFailed, kStartNewLogSignature, __LINE__, error);
    }
    stream.position += root.size();
}

void XmlLogRecorder::MoveAsideAndCreate(Stream& stream) {
    std::string target;
    int error = EEXIST;
    for (int attempt = 1; attempt <= 1000 && error == EEXIST; ++attempt) {
        target = m_path + ".old";
        if (attempt > 1) {
            target += '.';
            target += std::to_string(attempt);
        }
        error = RenameNoReplace(m_path, target);
    }
    if (error != 0) {
        Raise(kMoveAsideFailed, kMoveAsideSignature, __LINE__, error);
    }
    ::close(stream.fd);
    std::wstring why;
    stream.fd = OpenLocked(m_path, O_CREAT | O_EXCL, why);
    if (stream.fd < 0) {
        Raise(kOpenFailed, kMoveAsideSignature, __LINE__, errno, why);
    }
    StartNewLog(stream, true);

    m_movedAsidePath =
        m_widePath + std::wstring(target.begin() + static_cast<std::ptrdiff_t>(m_path.size()), target.end());
    Show(kMovedAside, kMoveAsideSignature, __LINE__, L"Moved to: " + m_movedAsidePath);
}

XmlLogRecorder::~XmlLogRecorder() {
    if (const int error = WriteAt(m_writer.fd, Utf16(kDocumentEnd), m_writer.position); error != 0) {
        Show(kWriteRawFailed, kDestructorSignature, __LINE__, Internal::GetFileErrorDetails(error));
    }
    ::close(m_writer.fd);
}

void XmlLogRecorder::Record(const exceptions::IException* exception) {
    if (exception == nullptr) {
        return;
    }
    // 1. The whole entry in memory first, so that one write puts it in the file.
    std::wstring entry;
    entry += L"<error><time>";
    entry += exception->GetTimeText();
    entry += L"</time><thread>";
    entry += std::to_wstring(exception->GetThreadID());
    entry += L"</thread><message>";
    entry += Escape(exception->GetWhat());
    entry += L"</message><function>";
    entry += Escape(exception->GetFunction());
    entry += L"</function><cstrace>";
    entry += Escape(exception->GetCallStackTrace());
    entry += L"</cstrace><file>";
    entry += Escape(exception->GetFile());
    entry += L"</file><line>";
    entry += std::to_wstring(exception->GetLine());
    entry += L"</line><details>";
    entry += Escape(exception->GetDetails());
    entry += L"</details></error>";
    const std::string bytes = Utf16(entry);

    // 2. Write it. A partly written entry is cut off again so the document stays well-formed.
    // A log that keeps failing (a full disk) is reported once, and again only after a write worked in
    // between: one report per lost entry would bury the client in them (a modal window each).
    int error = 0;
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        error = WriteAt(m_writer.fd, bytes, m_writer.position);
        if (error == 0) {
            m_writer.position += bytes.size();
            m_failing = false;
        } else {
            static_cast<void>(::ftruncate(m_writer.fd, static_cast<off_t>(m_writer.position)));
            report = !m_failing;
            m_failing = true;
        }
    }
    // Shown outside the lock: the report may log or block on a window.
    if (report) {
        Show(kWriteRawFailed, kRecordSignature, __LINE__, Internal::GetFileErrorDetails(error));
    }
}

std::wstring XmlLogRecorder::Escape(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find_first_of(L"<>&", from);
        out.append(text, from, at == std::wstring::npos ? std::wstring::npos : at - from);
        if (at == std::wstring::npos) {
            return out;
        }
        switch (text[at]) {
            case L'&':
                out += L"&amp;";
                break;
            case L'<':
                out += L"&lt;";
                break;
            default:
                out += L"&gt;";
                break;
        }
        from = at + 1;
    }
}

}  // namespace dll_management

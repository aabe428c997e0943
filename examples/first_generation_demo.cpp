// A client of the first-generation library: it writes a configuration file, starts the framework on
// it with InitializeQOX, traces its own calls, meets a chained error (reported on stderr and written
// to the error log), runs a work thread that fails and shows the exception chain it kept, frees a
// cycle through the collector, stops with FinalizeQOX and prints the XML error log the framework
// kept, over two runs.
//
//   qox_first_generation_demo [directory]
//
// The configuration and the log go to the directory (a new temporary one when none is named); run it
// twice on the same directory and the log keeps the entries of every run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <QOX_x64_dbg/dll_management.h>
#include <QOX_x64_dbg/exceptions.h>
#include <QOX_x64_dbg/garbage_collection.h>
#include <QOX_x64_dbg/gc_ptr.h>
#include <QOX_x64_dbg/runtime_management.h>
#include <QOX_x64_dbg/threads.h>

namespace demo {

namespace fs = std::filesystem;

constexpr const wchar_t* kFile = L"first_generation_demo.cpp";

std::string NarrowToUtf8(const std::wstring& text) {
    std::string narrow;
    for (const wchar_t character : text) {
        const auto code = static_cast<char32_t>(character);
        if (code < 0x80) {
            narrow += static_cast<char>(code);
        } else if (code < 0x800) {
            narrow += static_cast<char>(0xC0 | (code >> 6));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            narrow += static_cast<char>(0xE0 | (code >> 12));
            narrow += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            narrow += static_cast<char>(0xF0 | (code >> 18));
            narrow += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            narrow += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return narrow;
}

// The client's own call tracing: push the function's signature on entry, unwind to the previous
// depth on every way out.
class Traced {
public:
    explicit Traced(const wchar_t* signature) : m_manager(runtime_management::GetRuntimeManagerInstance()) {
        m_manager->PushCallEvent(signature);
        m_depth = static_cast<std::int32_t>(m_manager->GetCallStackSize()) - 1;
    }
    Traced(const Traced&) = delete;
    Traced& operator=(const Traced&) = delete;
    ~Traced() { m_manager->UnwindCallStack(m_depth); }

private:
    runtime_management::IRuntimeManager* m_manager;
    std::int32_t m_depth;
};

void PrintDepth(const char* where) {
    std::cout << "  " << where << ": call stack depth "
              << runtime_management::GetRuntimeManagerInstance()->GetCallStackSize() << "\n";
}

constexpr const wchar_t* kParseSignature =
    L"__int64 __cdecl demo::ParseQuantity(const class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
constexpr const wchar_t* kImportSignature = L"void __cdecl demo::ImportOrder(const wchar_t *)";

std::int64_t ParseQuantity(const std::wstring& text) {
    Traced trace(kParseSignature);
    PrintDepth("in ParseQuantity");
    if (text.find_first_not_of(L"0123456789") != std::wstring::npos) {
        const std::wstring details = L"text: \"" + text + L"\" <not a number>";
        throw exceptions::exposed_RaiseException(L"Runtime error: the quantity is not a number.", false,
                                                 kParseSignature, kFile, __LINE__, details.c_str(), nullptr);
    }
    return std::stoll(text);
}

void ImportOrder(const wchar_t* line) {
    Traced trace(kImportSignature);
    PrintDepth("in ImportOrder");
    try {
        ParseQuantity(line);
    } catch (exceptions::IException*) {
        // Still on flight: the second failure is bound into the first one's chain and travels with it.
        throw exceptions::exposed_RaiseException(L"Runtime error: the order could not be imported & was skipped.",
                                                 false, kImportSignature, kFile, __LINE__, line, nullptr);
    }
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log is UTF-16LE on disk; the terminal wants UTF-8.
std::string Utf16LeToUtf8(const std::string& bytes) {
    std::wstring text;
    std::size_t i = 0;
    if (bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xfe') {
        i = 2;
    }
    for (; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (unit >= 0xd800 && unit < 0xdc00 && i + 3 < bytes.size()) {
            const auto low = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]) |
                                                        (static_cast<unsigned char>(bytes[i + 3]) << 8));
            if (low >= 0xdc00 && low < 0xe000) {
                text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00)));
                i += 2;
                continue;
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return NarrowToUtf8(text);
}

std::string EscapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void WriteConfiguration(const fs::path& config, const fs::path& log) {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<root>\n"
           "  <framework>\n"
           "    <exceptions><constants>\n"
           "      <EXCP_REPORT_TO_CONSOLE type=\"boolean\">true</EXCP_REPORT_TO_CONSOLE>\n"
           "    </constants></exceptions>\n"
           "    <runtime_management><constants>\n"
           "      <RECORD_ERRLOG type=\"boolean\">true</RECORD_ERRLOG>\n"
           "      <ERRLOG_FILE_PATH type=\"string\">"
        << EscapeXml(log.string())
        << "</ERRLOG_FILE_PATH>\n"
           "    </constants></runtime_management>\n"
           "    <garbage_collection><constants>\n"
           "      <MEMBLOCK_OBJPOOL_INIT_SIZE type=\"integer\">1024</MEMBLOCK_OBJPOOL_INIT_SIZE>\n"
           "      <MEMBLOCK_OBJPOOL_INCREASING_FACTOR type=\"float\">1.5</MEMBLOCK_OBJPOOL_INCREASING_FACTOR>\n"
           "    </constants></garbage_collection>\n"
           "  </framework>\n"
           "</root>\n";
}

std::atomic<int> g_freedPeople{0};

// A managed object: made with MakeManaged, destroyed on the collector's thread once unreachable.
struct Person {
    explicit Person(std::string personName) : name(std::move(personName)) {
        if (name.empty()) {
            throw std::invalid_argument("a person needs a name");
        }
    }
    ~Person() {
        std::cout << "  collector thread frees " << name << "\n";
        g_freedPeople.fetch_add(1);
    }

    std::string name;
    garbage_collection::SmartPtr<Person> friendOf;
};

// The work thread's procedure: an import that fails with a chained error.
void ImportJob(void* line) { ImportOrder(static_cast<const wchar_t*>(line)); }

// One run of the client: start, work, meet errors, stop. Returns true on failure.
bool RunOnce(const fs::path& config, int run) {
    std::cout << "\n== Run " << run << ": InitializeQOX(" << config.string() << ")\n";
    if (dll_management::InitializeQOX(config.wstring().c_str())) {
        return true;
    }
    runtime_management::IRuntimeManager* manager = runtime_management::GetRuntimeManagerInstance();
    std::cout << "  registered with the runtime manager: " << std::boolalpha << dll_management::IsRuntimeManagerReady()
              << ", with the collector: " << dll_management::IsGarbageCollectorReady() << "\n";

    {
        Traced trace(L"int __cdecl main(int,char **)");
        std::cout << "\n== Run " << run << ": tracing\n";
        PrintDepth("in main");
        const std::int64_t quantity = ParseQuantity(L"42");
        std::cout << "  ParseQuantity(\"42\") = " << quantity << "\n";
        PrintDepth("back in main");

        std::cout << "\n== Run " << run << ": a chained error (the report goes to stderr)\n";
        try {
            ImportOrder(run == 1 ? L"12 boxes" : L"\u00e9chantillon");
        } catch (exceptions::IException* e) {
            PrintDepth("after the error left ImportOrder");
            // The error becomes the thread's recorded error (taken off the channel), is written to the
            // log, shown and dropped.
            manager->RecordThreadError(e);
            manager->RecordErrorInLog(nullptr);
            std::cout.flush();
            manager->ShowThreadError();
            std::cerr.flush();
            manager->DiscardThreadError();
        }
    }

    std::cout << "\n== Run " << run << ": a work thread that fails\n";
    threads::IWorkThread* job = threads::CreateWorkThreadInstance(&ImportJob, const_cast<wchar_t*>(L"7 crates"),
                                                                  threads::THREAD_PRIORITY_NORMAL);
    if (job == nullptr) {
        manager->ShowThreadError();
        manager->DiscardThreadError();
    } else {
        job->Start();
        job->WaitTermination();
        std::cout << "  thread " << job->GetThreadID()
                  << " finished: " << (job->GetState() == threads::ThreadState::Finished)
                  << "; the exception chain it kept:\n";
        int depth = 0;
        for (exceptions::IException* e = job->GetException(); e != nullptr; e = e->GetInnerException()) {
            std::cout << "    " << ++depth << ". " << NarrowToUtf8(e->GetWhat()) << "\n";
        }
        if (exceptions::IException* kept = job->GetException()) {
            manager->RecordErrorInLog(kept);
            std::cout.flush();
            kept->Show();
            std::cerr.flush();
        }
        job->Destroy();
    }

    std::cout << "\n== Run " << run << ": a cycle freed by the collector\n";
    g_freedPeople = 0;
    {
        garbage_collection::SmartPtr<Person> ada = garbage_collection::MakeManaged<Person>("Ada");
        garbage_collection::SmartPtr<Person> grace = garbage_collection::MakeManaged<Person>("Grace");
        ada->friendOf = grace;
        grace->friendOf = ada;
        // A constructor that throws: the half-made object is released without its destructor.
        try {
            garbage_collection::MakeManaged<Person>("");
        } catch (const std::invalid_argument& refused) {
            std::cout << "  not made: " << refused.what() << "\n";
        }
        std::cout << "  Ada and Grace point at each other; dropping the last outside pointers\n";
    }
    // Waits until the collector has applied what this thread sent, and the frees it set off.
    garbage_collection::WaitUntilApplied();
    std::cout << "  freed: " << g_freedPeople.load() << " of 2\n";
    return false;
}

// The log is one line on disk; for reading, each entry starts a line of its own.
std::string OneEntryPerLine(const std::string& text) {
    std::string out;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.size();
        for (const std::string_view tag : {std::string_view("<root>"), std::string_view("</error>")}) {
            if (const std::size_t at = text.find(tag, from); at != std::string::npos && at + tag.size() < end) {
                end = at + tag.size();
            }
        }
        out.append(text, from, end - from);
        if (end < text.size()) {
            out += '\n';
        }
        from = end;
    }
    return out;
}

}  // namespace demo

int main(int argc, char** argv) {
    using namespace demo;
    fs::path dir;
    if (argc > 1) {
        dir = argv[1];
        fs::create_directories(dir);
    } else {
        std::string pattern = (fs::temp_directory_path() / "qox-first-generation-demo-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = pattern;
    }
    const fs::path config = dir / "demo.qox.config.xml";
    const fs::path log = dir / "errors.xml";
    WriteConfiguration(config, log);

    std::cout << "== Configuration file " << config.string() << "\n" << ReadFile(config);

    for (int run = 1; run <= 2; ++run) {
        const bool failed = RunOnce(config, run);
        // Leaving the framework: the last registered thread's departure stops the collector and
        // destroys the runtime manager, which closes the log document.
        dll_management::FinalizeQOX();
        if (failed) {
            return 1;
        }
    }

    std::cout << "\n== The error log " << log.string()
              << " (UTF-16LE and one line on disk; shown as UTF-8, an entry per line)\n"
              << OneEntryPerLine(Utf16LeToUtf8(ReadFile(log))) << "\n";
    return 0;
}

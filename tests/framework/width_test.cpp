// What differs between libqox64.so and the 32-bit libqox.so: the split of an address in the
// collector's address table, size arithmetic near the 4 GiB limit, and the optional libraries of
// the matching width. Every case runs in both builds; the expected values say which width they
// belong to.
#include "width.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include "exceptions.h"
#include "gc_tables.h"
#include "qox_test_support.h"
#include "utils.h"

namespace {

using Address = std::uintptr_t;
using ::qox_test::ExceptionIs;
using ::testing::HasSubstr;

TEST(Width, SplitMatchesTheAddressWidthAndRecomposesTheAddress) {
    EXPECT_EQ(width::kAddressBits, 8 * sizeof(void*));
    EXPECT_EQ(width::kSegmentBits, width::kWide ? 32u : 8u);
    EXPECT_EQ(width::kHashedBits, width::kWide ? 32u : 24u);
    EXPECT_EQ(width::kSegmentBits + width::kHashedBits, width::kAddressBits);
    const Address top = std::numeric_limits<Address>::max();
    for (const Address address : {Address{0}, Address{0x00FFFFFF}, Address{0x01000000}, Address{0xDEADBEEF}, top}) {
        SCOPED_TRACE(address);
        const Address recomposed =
            (static_cast<Address>(width::SegmentPart(address)) << width::kHashedBits) | width::HashedPart(address);
        EXPECT_EQ(recomposed, address);
    }
    EXPECT_EQ(width::SegmentPart(top), width::kWide ? 0xFFFFFFFFu : 0xFFu);
    EXPECT_EQ(width::HashedPart(top), width::kWide ? 0xFFFFFFFFu : 0x00FFFFFFu);
}

TEST(Width, LimitsBeyondTheSizeRangeMeanNoLimitNotTheirLowBits) {
    const std::int64_t fourGiB = std::int64_t{1} << 32;
    EXPECT_EQ(width::LimitAsSize(-5), 0u);
    EXPECT_EQ(width::LimitAsSize(64), 64u);
    EXPECT_EQ(width::LimitAsSize(fourGiB + 1), width::kWide ? static_cast<std::size_t>(fourGiB + 1) : SIZE_MAX);
    EXPECT_EQ(width::LimitAsSize(std::numeric_limits<std::int64_t>::max()),
              static_cast<std::size_t>(std::min<std::uint64_t>(width::kMaxSize, INT64_MAX)));
}

TEST(Width, SizesBeyondTheSizeRangeDoNotFit) {
    const std::uint64_t fourGiB = std::uint64_t{1} << 32;
    EXPECT_TRUE(width::FitsSize(fourGiB - 1));
    EXPECT_EQ(width::FitsSize(fourGiB), width::kWide);
    EXPECT_EQ(width::FitsSize(static_cast<std::int64_t>(fourGiB)), width::kWide);
    EXPECT_FALSE(width::FitsSize(std::int64_t{-1}));
    EXPECT_TRUE(width::FitsSize(std::int64_t{0}));
}

// Known 32-bit FNV-1a values of the hashed part (bytes most significant first) and the folded
// indices for m = 0 (256 buckets) and m = 4 (4096 buckets), computed independently. In the 32-bit
// build only the lower 24 bits count, so addresses that differ in their high 8 bits hash alike.
TEST(AddressesHashTableWidth, IndexIsFoldedFnv1aOfTheHashedPart) {
    const struct {
        Address address;
        std::uint32_t hash;
        std::uint32_t index0;
        std::uint32_t index4;
    } cases64[] =
        {
            {0x0, 0x4b95f515u, 224, 3146},
            {0x12345678, 0x5b1454e5u, 177, 1440},
            {0xdeadbeef, 0x045d4bb3u, 248, 3687},
        },
      cases32[] = {
          {0x00000000, 0x4ab0f7b7u, 64, 3256},  {0x01000000, 0x4ab0f7b7u, 64, 3256}, {0x00345678, 0xede53f35u, 10, 358},
          {0x12345678, 0xede53f35u, 10, 358},   {0xAB345678, 0xede53f35u, 10, 358},  {0xFF345678, 0xede53f35u, 10, 358},
          {0xDEADBEEF, 0x2e28fc27u, 219, 3752}, {0x00FFFFFF, 0x8f6284d4u, 80, 764},  {0xFFFFFFFF, 0x8f6284d4u, 80, 764},
      };
    gc::AddressesHashTable m0(0);
    gc::AddressesHashTable m4(4);
    const auto check = [&](const auto& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.address);
            EXPECT_EQ(gc::AddressesHashTable::HashAddress(c.address), c.hash);
            EXPECT_EQ(m0.GetBucketIndex(c.address), c.index0);
            EXPECT_EQ(m4.GetBucketIndex(c.address), c.index4);
        }
    };
    if (width::kWide) {
        check(cases64);
    } else {
        check(cases32);
    }
}

// 0x00FFFFF0 and 0x01000010 are neighbours 32 bytes apart, and 0x01000010 / 0xFF000010 share their
// hashed part: in the 32-bit build each lies in a segment of its own, in the 64-bit build all lie
// in the one segment of the lowest 4 GiB. Entries are told apart by what they point to (entries
// move inside a segment).
TEST(AddressesHashTableWidth, SegmentsFollowTheHighPartOfTheAddress) {
    const Address addresses[] = {0x00FFFFF0, 0x01000010, 0x02000010, 0xFF000010};
    gc::AddressesHashTable table(0);
    for (const Address address : addresses) {
        table.Insert(address, nullptr)->SetPointedAddress(address + 1);
    }
    const auto found = [&table](Address address) {
        const gc::SptrEntry* entry = table.Lookup(address);
        return entry != nullptr && entry->sptrAddress == address && entry->PointedAddress() == address + 1;
    };
    EXPECT_EQ(table.GetSegmentCount(), width::kWide ? 1u : 4u);
    for (const Address address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(found(address));
        EXPECT_EQ(table.GetSegmentEntryCount(address), width::kWide ? 4u : 1u);
    }
    // A range with no segment in the 32-bit build; in the 64-bit one the key is simply absent.
    EXPECT_EQ(table.Lookup(0x80000010), nullptr);

    table.Remove(0x01000010);
    table.DropEmptySegments();
    EXPECT_EQ(table.GetSegmentCount(), width::kWide ? 1u : 3u);
    EXPECT_EQ(table.Lookup(0x01000010), nullptr);
    EXPECT_TRUE(found(0xFF000010)) << "same hashed part, other segment";
    EXPECT_TRUE(found(0x00FFFFF0));
    EXPECT_TRUE(found(0x02000010));
}

// A region of count x size bytes beyond what a 32-bit size holds must fail as an allocation failure,
// not wrap to a small region. Only the 32-bit build can reach these sizes without allocating them.
TEST(MemoryPoolWidth, RegionsBeyondTheSizeRangeRaiseCriticalError) {
    if (width::kWide) {
        GTEST_SKIP() << "these regions fit a 64-bit size and would be allocated";
    }
    const struct {
        const char* name;
        std::uint64_t numBlocks;
        std::uint64_t blockSize;
    } cases[] = {
        {"exactly 4 GiB (wraps to 0)", std::uint64_t{1} << 20, std::uint64_t{1} << 12},
        {"4 GiB + 16 (wraps to 16)", (std::uint64_t{1} << 28) + 1, 16},
        {"one block larger than 4 GiB", 1, (std::uint64_t{1} << 32) + 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            utils::MemoryPool pool(c.numBlocks, c.blockSize);
            ADD_FAILURE() << "no exception; region at " << pool.GetRegionStart();
        } catch (exceptions::IException* e) {
            EXPECT_EQ(e->GetPriority(), exceptions::CriticalError);
            EXPECT_STREQ(e->GetWhat(), "Memory allocation failed.");
            EXPECT_STREQ(e->GetLocation(), "utils::MemoryPool::MemoryPool");
            e->Release();
        }
    }
}

// The client program: the optional libraries come from the multiarch directory of this width, and
// are ELF objects of its class.
TEST(OptionalLibrariesWidth, SqliteAndOpenCLAreLoadedFromThisWidthsLibraries) {
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder().Value("opencl.useOpenCL", "true").Text());
    const auto result = client.Run("width-loaded-libraries", {client.Dir().File("test.db")});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto values = qox_test::ParseValues(result.out);
    EXPECT_EQ(values.at("returned"), "object");
    const std::string multiarch = width::kWide ? "/x86_64-linux-gnu/" : "/i386-linux-gnu/";
    for (const char* key : {"sqlite.file", "opencl.file"}) {
        SCOPED_TRACE(key);
        const std::string file = values.at(key);
        EXPECT_THAT(file, HasSubstr(multiarch));
        std::ifstream elf(file, std::ios::binary);
        char ident[5] = {};
        ASSERT_TRUE(elf.read(ident, sizeof ident)) << file;
        EXPECT_EQ(ident[4], width::kWide ? 2 : 1) << "ELF class of " << file;  // ELFCLASS64 / ELFCLASS32
    }
}

// maxSourceCodeLineLength and maxBuildLogSize of 2^32 + 1 are limits no source line or log reaches,
// on both widths: in 32-bit they must not become 1 (every line too long, every log cut to nothing).
// Over the fake OpenCL library, whose build fails with a short log.
TEST(OpenCLWidth, LimitsBeyondFourGiBLimitNothing) {
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder()
                           .Value("opencl.useOpenCL", "true")
                           .Value("opencl.maxSourceCodeLineLength", "4294967297")
                           .Value("opencl.maxBuildLogSize", "4294967297")
                           .Text());
    const std::string source = client.Dir().Write("k.cl", "__kernel void k(__global int* x) {}\n");
    qox_test::ProcessOptions options;
    options.extraEnvironment = {std::string("QOX_OPENCL_LIBRARY=") + QOX_OPENCL_FAKE,
                                "QOX_FAKE_OPENCL_MODE=buildfails"};
    const auto result = client.Run("opencl-walk", {source}, options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto exceptions = qox_test::ParseExceptions(result.out);
    EXPECT_THAT(exceptions, ::testing::Contains(ExceptionIs(
                                exceptions::CriticalError, "Program building for a device generated an error.",
                                "opencl::Context::CheckBuildStatus", "fake build log: error on line 1")));
    EXPECT_THAT(exceptions,
                ::testing::Not(::testing::Contains(ExceptionIs(exceptions::Error, "Error reading the source code file.",
                                                               "opencl::Context::GetSourceCode", ::testing::_))));
}

// callStackLogInitialCap is 64-bit in the file; 2^32 frames cannot be reserved with a 32-bit size
// and must fail the registration rather than wrap to a capacity of 0.
TEST(RuntimeManagerWidth, TraceCapacityBeyondTheSizeRangeFailsTheRegistration) {
    if (width::kWide) {
        GTEST_SKIP() << "2^32 frames are a real (and too large) request in 64-bit";
    }
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder().Value("rtman.callStackLogInitialCap", "4294967296").Text());
    const auto result = client.Run("raise");
    ASSERT_EQ(result.exitCode, 3) << result.out << result.err;
    EXPECT_THAT(
        qox_test::ParseExceptions(result.out).at(0),
        ExceptionIs(exceptions::FatalError, "Memory allocation failed.", "rtman::RuntimeManager::RegisterThread", ""));
}

}  // namespace

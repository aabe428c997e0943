/*
 * Exercises a bounds-checked array and a tree browsed with a cursor, and compares the exceptions
 * they raise field by field. CatchRaised runs a lambda and yields the exception it raised, which
 * ExpectError then checks. The tree tests rest on two separate kinds of state: a cursor that
 * stands on one node, and in each node a selected sub-node and a selected value. Browsing methods
 * report failure by returning false, while reading a value with none selected raises.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "CTL/array.h"
#include "CTL/treelistctnr.h"
#include "dll_management_internal.h"
#include "fg_test_support.h"

namespace {

using fg_test::CatchRaised;
using fg_test::ExpectError;
using ValNode = dll_management::XmlConfigLoader::ValNode;
using ConfigTree = ctl::TreeListCtnr<std::wstring, ValNode>;
using IntTree = ctl::TreeListCtnr<std::wstring, int>;

const wchar_t kBeyondLimit[] = L"Code issue: attempting to access data beyond the array limit.";

TEST(FgArray, BoundsAreCheckedOnEveryAccess) {
    ctl::Array<wchar_t> single(1);
    EXPECT_EQ(single.GetSize(), 1u);
    single(0) = L'x';
    EXPECT_EQ(*single.GetPtr(), L'x');

    ctl::Array<wchar_t> wide(20);
    // The valid indexes are 0 to 19, so 20 is the first one refused. UINT64_MAX catches a check
    // written as index + 1 <= size, where the sum wraps to 0 and passes.
    for (const std::uint64_t index : {std::uint64_t{20}, std::uint64_t{21}, UINT64_MAX}) {
        SCOPED_TRACE(index);
        auto error = CatchRaised([&] { wide(index); });
        ExpectError(error.get(), {kBeyondLimit, true,
                                  L"wchar_t &__cdecl ctl::Array<wchar_t>::operator ()(unsigned __int64) "
                                  L"throw(classexceptions::IException)",
                                  L"CTL/array.h", L""});
    }
    auto error = CatchRaised([&] { single(1); });
    ExpectError(error.get(), {kBeyondLimit, true, L"", L"", L""});
    // The next line dereferences the exception, so the test has to stop here if none was raised.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->GetLine(), 0u);
    EXPECT_EQ(single(0), L'x') << "a refused access leaves the array as it was";
}

TEST(FgArray, ConstructionFailuresLeaveNoArray) {
    auto empty = CatchRaised([] { ctl::Array<wchar_t> none(0); });
    ExpectError(empty.get(), {L"Code issue: An Array object must have at least one position.", true,
                              L"void __cdecl ctl::Array<wchar_t>::Alloc(unsigned __int64)", L"CTL/array.h", L""});

    // A count whose byte size does not fit in memory's address range fails as an allocation failure.
    auto huge = CatchRaised([] { ctl::Array<wchar_t> tooBig(UINT64_MAX / 2); });
    // The count is 2^63 - 1. With a four-byte wchar_t that needs 2^65 - 4 bytes, more than a
    // 64-bit size can hold, so an unchecked product would wrap to a different number.
    ExpectError(huge.get(), {L"Runtime error: memory allocation failed.", true,
                             L"wchar_t *__cdecl dll_management::Internal::AllocMem<wchar_t>(unsigned __int64) "
                             L"throw(classexceptions::IException)",
                             L"", L""});
}

TEST(FgArray, ReallocationKeepsTheOldBlockOnFailure) {
    ctl::Array<wchar_t> text(2);
    text(1) = L'b';
    // A request for zero positions has to be refused before the old block or the size is touched,
    // or the checks that follow would read a lost array.
    auto error = CatchRaised([&] { text.Alloc(0); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(text.GetSize(), 2u);
    EXPECT_EQ(text(1), L'b');
    text.Alloc(5);
    EXPECT_EQ(text.GetSize(), 5u);
    text(4) = L'e';
}

TEST(FgTreeListCtnr, NewTreeHasNothingToBrowse) {
    const IntTree tree;
    // The tree is const and can still be browsed: moving the cursor or a selection does not count
    // as changing the tree.
    EXPECT_FALSE(tree.GoToParentNode());
    EXPECT_FALSE(tree.SelectSubNode(L"a"));
    EXPECT_FALSE(tree.SelectSubNode(L""));
    EXPECT_FALSE(tree.GoToSelectedSubNode());
    EXPECT_FALSE(tree.SelectLocalValue(L"a"));

    const ConfigTree config;
    auto error = CatchRaised([&] { config.GetLocalValue(); });
    ExpectError(error.get(),
                {L"Code issue: trying to access an unexistent local value.", true,
                 L"const class dll_management::XmlConfigLoader::ValNode &__cdecl "
                 L"ctl::TreeListCtnr<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
                 L"std::allocator<wchar_t> >,class dll_management::XmlConfigLoader::ValNode>::GetLocalValue(void) "
                 L"throw(classexceptions::IException) const",
                 L"CTL/treelistctnr.h", L""});
}

TEST(FgTreeListCtnr, InsertingSelectsWithoutMovingTheCursor) {
    IntTree tree;
    tree.InsertSubNode(L"a");
    tree.InsertLocalValue(L"v", 1);
    EXPECT_FALSE(tree.GoToParentNode()) << "the cursor stayed at the root";
    ASSERT_TRUE(tree.SelectLocalValue(L"v"));
    EXPECT_EQ(tree.GetLocalValue(), 1) << "the value went to the root, where the cursor stands";

    // No SelectSubNode call comes first, because InsertSubNode itself made "a" the selected
    // sub-node of the root.
    ASSERT_TRUE(tree.GoToSelectedSubNode());
    EXPECT_FALSE(tree.SelectLocalValue(L"v")) << "the new sub-node is empty";
    EXPECT_TRUE(tree.GoToParentNode());
    EXPECT_FALSE(tree.GoToParentNode());
}

TEST(FgTreeListCtnr, EqualKeysKeepInsertionOrder) {
    IntTree tree;
    tree.InsertSubNode(L"same");
    ASSERT_TRUE(tree.GoToSelectedSubNode());
    tree.InsertLocalValue(L"which", 1);
    // Without this step the second "same" would become a child of the first instead of its
    // sibling.
    tree.GoToParentNode();
    tree.InsertSubNode(L"same");
    ASSERT_TRUE(tree.GoToSelectedSubNode());
    tree.InsertLocalValue(L"which", 2);
    tree.GoToRootNode();
    // Keys sorting before and after "same" around it make a wrong lookup visible.
    tree.InsertSubNode(L"sam");
    // Inserting selects, so "samf" is now the root's selection and the lookup below has to replace
    // it by a real search.
    tree.InsertSubNode(L"samf");

    ASSERT_TRUE(tree.SelectSubNode(L"same"));
    ASSERT_TRUE(tree.GoToSelectedSubNode());
    ASSERT_TRUE(tree.SelectLocalValue(L"which"));
    EXPECT_EQ(tree.GetLocalValue(), 1) << "the first sub-node inserted under a key is the one selected";

    tree.InsertLocalValue(L"x", 10);
    tree.InsertLocalValue(L"x", 11);
    ASSERT_TRUE(tree.SelectLocalValue(L"x"));
    EXPECT_EQ(tree.GetLocalValue(), 10);
    EXPECT_FALSE(tree.SelectLocalValue(L"X")) << "keys are case-sensitive";
    EXPECT_EQ(tree.GetLocalValue(), 10) << "a failed selection keeps the previous one";
}

TEST(FgTreeListCtnr, ValueSelectionSurvivesInsertions) {
    IntTree tree;
    tree.InsertLocalValue(L"A", 1);
    tree.InsertLocalValue(L"B", 2);
    ASSERT_TRUE(tree.SelectLocalValue(L"A"));
    tree.InsertLocalValue(L"A", 3);
    // In key order the values are now 4, 1, 3, 2, so a selection kept as position 0 would read 4
    // instead of 1.
    tree.InsertLocalValue(L"0", 4);
    EXPECT_EQ(tree.GetLocalValue(), 1);

    IntTree unselected;
    unselected.InsertLocalValue(L"A", 1);
    auto error = CatchRaised([&] { unselected.GetLocalValue(); });
    EXPECT_NE(error, nullptr) << "inserting does not select a value";
}

TEST(FgTreeListCtnr, EachNodeKeepsItsSelectionWhileTheCursorIsAway) {
    IntTree tree;
    tree.InsertSubNode(L"first");
    tree.InsertSubNode(L"second");
    // The insertion of "second" left that node selected, so "first" has to be selected again
    // before it can be entered.
    ASSERT_TRUE(tree.SelectSubNode(L"first"));
    ASSERT_TRUE(tree.GoToSelectedSubNode());
    tree.InsertLocalValue(L"v", 1);
    tree.InsertLocalValue(L"w", 2);
    ASSERT_TRUE(tree.SelectLocalValue(L"w"));
    ASSERT_TRUE(tree.GoToParentNode());

    ASSERT_TRUE(tree.GoToSelectedSubNode()) << "the root's selection still designates the sub-node just left";
    EXPECT_EQ(tree.GetLocalValue(), 2) << "the sub-node's own selection is kept too";

    tree.GoToRootNode();
    ASSERT_TRUE(tree.SelectSubNode(L"second"));
    ASSERT_TRUE(tree.GoToSelectedSubNode());
    // This node has no values; a selection shared by the whole tree would return the 2 read in
    // "first".
    auto error = CatchRaised([&] { tree.GetLocalValue(); });
    EXPECT_NE(error, nullptr) << "another node has a selection of its own";
}

TEST(FgTreeListCtnr, BuildsAndBrowsesADeepPath) {
    IntTree tree;
    const wchar_t* path[] = {L"root", L"framework", L"module", L"constants"};
    for (const wchar_t* name : path) {
        tree.InsertSubNode(name);
        ASSERT_TRUE(tree.GoToSelectedSubNode());
    }
    tree.InsertLocalValue(L"K", 42);
    // Four steps up undo the four entries of path and end at the root, where a fifth is refused.
    for (int level = 0; level < 4; ++level) {
        ASSERT_TRUE(tree.GoToParentNode());
    }
    EXPECT_FALSE(tree.GoToParentNode());

    tree.GoToRootNode();
    for (const wchar_t* name : path) {
        ASSERT_TRUE(tree.SelectSubNode(name)) << testing::PrintToString(std::wstring(name));
        ASSERT_TRUE(tree.GoToSelectedSubNode());
    }
    ASSERT_TRUE(tree.SelectLocalValue(L"K"));
    EXPECT_EQ(tree.GetLocalValue(), 42);
}

}  // namespace

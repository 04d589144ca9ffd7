// Fresh temporary folders for the tests that move files between two ends:
// made when a test starts, removed when it ends, so no early ASSERT leaves
// them behind. For TEST_F give the fixture base no argument; for TEST_P
// give it ::testing::TestWithParam<Row>.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace transfer_test {

// A file goes from `src` into `dst`, which is the working folder while the
// receiving end runs; the working folder at the start comes back at the end.
struct SrcDstDirs {
    SrcDstDirs();
    ~SrcDstDirs();
    SrcDstDirs(const SrcDstDirs&) = delete;
    SrcDstDirs& operator=(const SrcDstDirs&) = delete;

    std::string src, dst;
    std::string old_dir;  // the working folder when the test started
};

// Our end's folder and the peer program's (it runs in `theirs`); a test may
// make either afresh between two transfers.
struct PeerDirs {
    PeerDirs();
    ~PeerDirs();
    PeerDirs(const PeerDirs&) = delete;
    PeerDirs& operator=(const PeerDirs&) = delete;

    std::string ours, theirs;
};

template <class Base = ::testing::Test>
class SrcDstTest : public Base, protected SrcDstDirs {};

template <class Base = ::testing::Test>
class PeerDirsTest : public Base, protected PeerDirs {};

}  // namespace transfer_test

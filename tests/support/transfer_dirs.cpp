// The temporary folders of the file transfer tests.
#include "support/transfer_dirs.h"

#include "support/app_process.h"
#include "support/lrzsz.h"

namespace transfer_test {

SrcDstDirs::SrcDstDirs() : src(apptest::make_temp_dir()), dst(apptest::make_temp_dir()), old_dir(lrzsz::cwd()) {}

// The working folder goes back first, so that neither tree is the current folder while it is
// removed; a failed change is ignored and both removals still run.
SrcDstDirs::~SrcDstDirs() {
    (void)lrzsz::change_dir(old_dir);
    apptest::remove_tree(src);
    apptest::remove_tree(dst);
}

PeerDirs::PeerDirs() : ours(apptest::make_temp_dir()), theirs(apptest::make_temp_dir()) {}

PeerDirs::~PeerDirs() {
    apptest::remove_tree(ours);
    apptest::remove_tree(theirs);
}

}  // namespace transfer_test

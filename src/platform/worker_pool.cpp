// Sanitizer support of the oneTBB worker pool (worker_pool.h); other builds
// compile nothing here.
#include "platform/worker_pool.h"

#if defined(LUMORA_POOL_TBB) && defined(LUMORA_TSAN)

namespace lumora::platform {

void use_pool_sanitizer_suppressions() noexcept {}

}  // namespace lumora::platform

// ThreadSanitizer's built-in suppressions for sanitizer builds. The task
// objects of a parallel algorithm (ranges, body copies, tree nodes, wait
// contexts) are built by one thread and run or folded by another, handed over
// inside the uninstrumented scheduler; every report on them has an access in
// oneTBB's own header code, which is what these entries match. Accesses to
// the index itself stay checked, with the ordering the pool gives stated by
// run_on_pool.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race_top:oneapi/tbb/\n"
         "race:tbb::detail::d1::node::node\n"
         "race:tbb::detail::d1::tree_node::tree_node\n"
         "race:tbb::detail::d1::wait_context\n"
         "race:tbb::detail::d1::task_group_context\n"
         "race:tbb::detail::d1::fold_tree\n"
         "race:mark_task_stolen\n"
         "race:check_being_stolen\n"
         "called_from_lib:libtbb.so\n";
}

#endif

#include "cli/maint/release/manual_precommit.hpp"

#include <cstdio>

namespace drovanel::maint {

int manual_precommit(const ReleaseContext& /*context*/) {
    std::fputs("manual-precommit is not available in this build\n", stderr);
    return 1;
}

}  // namespace drovanel::maint

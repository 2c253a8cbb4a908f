#include "tools/render/session.h"

#include "vxhost/locate.h"

namespace velliq::render {

std::string ModulePath(const Options& options) { return vxhost::ChooseModule(options.module).path; }

}  // namespace velliq::render

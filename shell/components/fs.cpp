/*
 * Defines the "fs" component, which overrides only its name; make_fs returns a new one on each
 * call.
 */
#include "shell/components/fs.hpp"

namespace shell::components {
namespace {

class FsComponent final : public Component {
public:
    std::string name() const override { return "fs"; }
};

}  // namespace

std::shared_ptr<Component> make_fs() { return std::make_shared<FsComponent>(); }

}  // namespace shell::components

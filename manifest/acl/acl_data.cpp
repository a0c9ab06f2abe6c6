#include "manifest/acl/acl_data.hpp"

#include "shell/base/panic.hpp"

namespace vintrel {

std::shared_ptr<const shell::acl::PermissionTables> build_permission_tables() {
    auto tables = shell::acl::build_tables(acl_data::tables_def());
    // The data is constant and checked at build time; failing here is a broken build.
    if (!tables) shell::panic("building the permission tables: " + tables.error());
    return *tables;
}

}  // namespace vintrel

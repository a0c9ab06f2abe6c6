// The program's permission tables: the manifests of the program and of the shell's components, and the
// capability that lets window "main" call commands from the start page and from the local server's web
// interface.
#pragma once

#include <memory>

#include "shell/acl/acl.hpp"

namespace vintrel {

// Builds the tables from the constant data compiled into the program. Called once, by the context build.
std::shared_ptr<const shell::acl::PermissionTables> build_permission_tables();

namespace acl_data {
// The constant data (generated at build time from manifest/acl).
const shell::acl::defs::TablesDef& tables_def();
}  // namespace acl_data

}  // namespace vintrel

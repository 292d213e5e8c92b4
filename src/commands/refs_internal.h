// Pieces of the reference readers that only refs.cc uses, here so that its tests can reach
// them.
#pragma once

#include "commands/refs.h"
#include "rk7/refdata.h"
#include "wire/wire.h"

namespace tavrix::commands::internal {

// The employee with the code and name of its role, both null when the role is unknown.
wire::RefEmployee EmployeeOf(const rk7::Employee& e, const RolesByIdent& roles);

}  // namespace tavrix::commands::internal

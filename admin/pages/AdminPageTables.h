// The "/admin" extension's two page tables: every row of the
// administration, the rows of pages not in this unit yet declared with no
// page (the front answers them 404).
#pragma once

#include "admin/ServerAdminWebExtension.h"

namespace admin {
const SAdminPageTables& GetPageTables();
}  // namespace admin

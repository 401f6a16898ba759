/*
 * Loads a schema into a shared object and reports one that cannot be used.
 */
#include "schema_file.h"

#include "status.h"

#include <cstdio>

namespace vyrtool {

bool load_schema_file(const char *path, std::shared_ptr<const vyrbinlog::Schema> *out, std::string *why)
{
    // *out is replaced only on success, so a failed load leaves the caller's schema alone.
    auto schema = std::make_shared<vyrbinlog::Schema>();
    if (!vyrbinlog::load_schema(path, schema.get(), why))
        return false;
    *out = std::move(schema);
    return true;
}

int fail_schema(const std::string &why)
{
    (void)fprintf(stderr, "vyrbinlog: %s\n", why.c_str());
    return kFailed;
}

} // namespace vyrtool

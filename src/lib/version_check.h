#pragma once
// check_latest_version: the maker's small version document, fetched with curl
// and read strictly.

#include <string>
#include <string_view>
#include <variant>

#include "command_table.h"
#include "process_runner.h"

namespace vekko {

struct LatestVersionInfo {
    std::string version;
    std::string url;
};

// A JSON object with string members "version" and "url"; others are ignored.
// A member named twice, a missing or non-string member, or anything after the
// object is a Failure carrying the reader's reason.
std::variant<LatestVersionInfo, Failure> parseVersionDocument(std::string_view text);

// https://{host of this build}/vekko/version.json
std::string versionDocumentUrl();

struct VersionCheckTools {
    ProcessRunner& runner;
    std::string url = versionDocumentUrl();
    PathProbe exists = pathExists;
};

void addVersionCommands(CommandTable& table, VersionCheckTools tools);

}  // namespace vekko

// Header fields as they go out or came in: name and value pairs in order, repeated names kept.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dovra::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace dovra::http

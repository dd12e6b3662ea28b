#pragma once
// Backend bodies in log lines: string members whose names contain "token" or
// "password" show "*".

#include <string>
#include <string_view>

namespace relay {

std::string MaskBodySecrets(std::string_view body);

}  // namespace relay

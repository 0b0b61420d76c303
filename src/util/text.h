#pragma once
#include <string_view>
namespace tolvaren::util {
std::string_view trim_white_space(std::string_view);
}

// The element text of one block for BlockBench: id 1, a fixed uuid (each test has its own
// working directory, so storage files do not meet) and the given "constant" object text.
#pragma once

#include <string>

inline std::string BlockElement(int type, const std::string& constants = "{}") {
  return "{\"id\":1,\"type\":" + std::to_string(type) +
         ",\"uuid\":\"6a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\",\"constant\":" + constants + "}";
}

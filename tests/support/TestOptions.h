// Command-line options for an in-process test: the option list as the controller's main would
// build it from "VexaController" and the given arguments, emptied again when the scope ends.
#pragma once

#include <string>
#include <vector>

#include "core/Args.h"

class TestOptions {
 public:
  explicit TestOptions(std::vector<std::string> options) {
    storage_.push_back("VexaController");
    for (auto& option : options) storage_.push_back(std::move(option));
    for (auto& text : storage_) argv_.push_back(text.data());
    argv_.push_back(nullptr);
    Args_Init((int)storage_.size(), argv_.data());
  }
  ~TestOptions() { Args_Dispose(); }
  TestOptions(const TestOptions&) = delete;
  TestOptions& operator=(const TestOptions&) = delete;

 private:
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace velto::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::string text;  // guarded by the sink's own mutex
  std::string messages;
  mutable std::mutex read;

  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::lock_guard lock(read);
    text.append(formatted.data(), formatted.size());
    messages.append(message.payload.data(), message.payload.size());
    messages += '\n';
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v");
  spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::string LogCapture::Text() const {
  std::lock_guard lock(sink_->read);
  return sink_->text;
}

std::string LogCapture::Messages() const {
  std::lock_guard lock(sink_->read);
  return sink_->messages;
}

}  // namespace velto::test

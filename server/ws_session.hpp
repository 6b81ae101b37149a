// WsSession is one WebSocket connection of the reference backend, an agent's or a console's: it reads
// messages one after another and hands them to its events, and writes what it is sent in order, one write in
// flight. Built once, for plain and TLS streams alike, in ws_beast.cpp, which alone includes this header.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "base/log.hpp"
#include "server/session.hpp"

namespace velto::server {

// A WebSocket peer that lets this many messages, or this many bytes of them, pile up unsent is dropped (a
// console's page reconnects and starts over from a fresh snapshot): a tab that does not read, a sleeping
// laptop's, holds no more of the backend's memory than that.
constexpr std::size_t kMaxQueuedMessages = 1000;
constexpr std::size_t kMaxQueuedBytes = 4 << 20;

namespace websocket = beast::websocket;

class WsSession final : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ServerStream stream, PeerEvents events, SeatHandle seat)
      : ws_(std::move(stream)), events_(std::move(events)), seat_(std::move(seat)) {}

  void Start(const Request& request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // An agent's largest message, an output line's event, takes well under 1 MiB.
    ws_.read_message_max(4 << 20);
    ws_.text(true);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code error) {
      if (error) return;
      self->events_.opened(self);
      self->Read();
    });
  }

  void Send(std::shared_ptr<const std::string> text) override {
    if (closed_) return;
    // The message being written counts until it is written; one message alone is always sent.
    if (!queue_.empty() && (queue_.size() >= kMaxQueuedMessages || queuedBytes_ + text->size() > kMaxQueuedBytes)) {
      VELTO_LOG("dropping a connection that does not read what is sent to it ({} messages, {} bytes waiting)",
                queue_.size(), queuedBytes_);
      Close();
      return;
    }
    queuedBytes_ += text->size();
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) Write();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->Close();
        self->events_.closed();
        return;
      }
      self->events_.message(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }

  // One write in flight; the queue's front is the message being written.
  void Write() {
    ws_.async_write(asio::buffer(*queue_.front()), [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->Close();
        return;
      }
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }

  websocket::stream<ServerStream> ws_;
  PeerEvents events_;
  beast::flat_buffer buffer_;
  SeatHandle seat_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool closed_ = false;
};

}  // namespace velto::server

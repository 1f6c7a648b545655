/*
 * Keeps scripted messages in a queue that push fills and receive empties in order, while send
 * records its texts. A waiting receive or read_ahead is woken through wake_ when a message arrives
 * or a flag is set, then checks its condition again.
 */
#include "tests/support/fake_client.hpp"

namespace talviq::test {

namespace asio = boost::asio;

FakeClient::FakeClient(asio::any_io_executor executor, std::string peer)
    : peer_(std::move(peer)), wake_(executor) {}

void FakeClient::send(SharedText text) {
  if (broken_) throw ConnectionClosed("gone");
  sent.push_back(*text);
  if (journal) journal->push_back(peer_ + " " + *text);
}

asio::awaitable<std::optional<std::string>> FakeClient::receive() {
  while (inbox_.empty() && !closed_ && !broken_)
    co_await wake_.wait();
  // A break wins over messages still queued; after a normal close they are delivered first, and
  // only then comes nullopt.
  if (broken_) throw ConnectionClosed("gone");
  if (inbox_.empty()) co_return std::nullopt;
  std::string message = std::move(inbox_.front());
  inbox_.pop_front();
  co_return message;
}

asio::awaitable<bool> FakeClient::read_ahead() {
  while (inbox_.empty() && !closed_ && !broken_)
    co_await wake_.wait();
  co_return !inbox_.empty() && !broken_;
}

asio::awaitable<void> FakeClient::close_on_failure() {
  break_connection();
  co_return;
}

void FakeClient::push(std::string message) {
  inbox_.push_back(std::move(message));
  wake_.notify();
}

void FakeClient::close() {
  closed_ = true;
  wake_.notify();
}

void FakeClient::break_connection() {
  broken_ = true;
  wake_.notify();
}

}  // namespace talviq::test

// Calls a step on the GUI thread every few milliseconds, posted from a thread of its own: a modal dialog runs its own
// event loop and the administrator login holds back the application's timers, so the posts still arrive while one is
// open. Declare it after whatever the step uses: it stops before they go.
#pragma once

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class ModalClock : public QObject {
public:
  explicit ModalClock(std::function<void()> stepToCall, std::chrono::milliseconds every = std::chrono::milliseconds(50))
      : step(std::move(stepToCall)) {
    clock = std::thread([this, every] {
      while (!stop) {
        QMetaObject::invokeMethod(
            this, [this] { step(); }, Qt::QueuedConnection);
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~ModalClock() override {
    stop = true;
    clock.join();
    QCoreApplication::removePostedEvents(this);
  }

private:
  std::function<void()> step;
  std::atomic<bool> stop{false};
  std::thread clock;
};

// A stand-in for a program that Wine left half-ended: it prints a line, then
// its main thread ends while another thread stays blocked, so its process
// lives on as a zombie leader with a live thread.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    std::puts("started");
    std::fflush(stdout);
    std::thread([] { std::this_thread::sleep_for(std::chrono::minutes(10)); }).detach();
    pthread_exit(nullptr);
}

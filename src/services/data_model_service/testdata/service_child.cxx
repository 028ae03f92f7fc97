// Starts the data model service in a process of its own, for tests whose assertion is how the
// process ends.
//
//   service_child start <url> <lock wait s>   start, print "started", exit 0
//   service_child hold <url>                  start, print "started", wait for standard input to close
//   service_child downgrade <url> true|false  answer the downgrade question so, then start
//   service_child orphan <url>                a child starts the service with a fast parent watch and
//                                             this process exits once it runs, printing the child's pid

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "database/database_urls.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"

namespace {

using namespace drovanel;

enum class Hold { NO, UNTIL_STDIN_CLOSES, A_MINUTE };

int start(const std::string& url, SQLDataModelServiceOptions options, Hold hold, int ready_fd = -1) {
    auto group = std::make_shared<ConcurrencyGroup>("data_model_service");
    auto service = std::make_shared<SQLDataModelService>(database::create_new_engine(url), group, options);
    service->run([&] {
        std::cout << "started" << std::endl;
        if (ready_fd >= 0) {
            const char ready = 'r';
            if (::write(ready_fd, &ready, 1) != 1) std::exit(10);
            ::close(ready_fd);
        }
        if (hold == Hold::UNTIL_STDIN_CLOSES) {
            char ignored;
            while (::read(STDIN_FILENO, &ignored, 1) > 0) {
            }
        }
        // The parent watch ends the process meanwhile.
        if (hold == Hold::A_MINUTE) ::sleep(60);
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string url = argv[2];
    if (mode == "start" && argc == 4) {
        return start(url, {.lock_wait = std::chrono::duration<double>(std::stod(argv[3]))}, Hold::NO);
    }
    if (mode == "hold") return start(url, {}, Hold::UNTIL_STDIN_CLOSES);
    if (mode == "downgrade" && argc == 4) {
        const bool answer = std::string(argv[3]) == "true";
        SQLDataModelService::register_on_downgrade_detected_should_retry(
            [answer](const std::string& asked_url) {
                std::cout << "asked about " << database::maybe_get_db_path(asked_url).value_or("?").string()
                          << std::endl;
                return answer;
            });
        return start(url, {}, Hold::NO);
    }
    if (mode == "orphan") {
        int ready[2];
        if (::pipe(ready) != 0) return 2;
        const pid_t child = ::fork();
        if (child < 0) return 2;
        if (child == 0) {
            ::close(ready[0]);
            return start(url, {.parent_watch_interval = std::chrono::milliseconds(50)}, Hold::A_MINUTE,
                         ready[1]);
        }
        ::close(ready[1]);
        char byte;
        if (::read(ready[0], &byte, 1) != 1) return 2;
        std::cout << child << std::endl;
        return 0;
    }
    return 2;
}

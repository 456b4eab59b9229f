// Uploads files as an alert's upload does, for tests against real servers:
//   harkwell_upload ftp|sftp SERVER USER PASSWORD REMOTE_PATH FILE...
// Logs to the console at DEBUG; prints the result pair; exit status 0 on success.

#include <iostream>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "app/task_pool.h"
#include "deliver/known_hosts.h"
#include "deliver/uploader.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: harkwell_upload ftp|sftp SERVER USER PASSWORD REMOTE_PATH FILE...\n";
        return 2;
    }
    hk::app::program_log().set_level(hk::app::LogLevel::Debug);
    hk::app::SystemClock clock;
    hk::app::TaskPool pool(1);
    hk::app::Runtime runtime(clock, pool);
    hk::deliver::KnownHosts known_hosts("logfiles/known_hosts");
    hk::deliver::Uploader uploader(runtime, known_hosts);
    std::vector<std::string> files(argv + 6, argv + argc);
    std::string protocol = argv[1];
    auto result = protocol == "ftp"
                      ? uploader.uploadFTP(argv[2], argv[3], argv[4], files, argv[5])
                      : uploader.uploadSFTP(argv[2], argv[3], argv[4], files, argv[5]);
    std::cout << result.success << " " << result.text << std::endl;
    return result.success ? 0 : 1;
}

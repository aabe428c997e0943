// The SQLite layer: a small database in a temporary directory, filled through bound statements and
// read back by column name. Failures are recorded on the thread, not thrown: the demo checks the
// pending exception after the steps that matter, and shows one on purpose.
#include <qox64/exceptions.h>
#include <qox64/owned.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "demo_sections.h"

namespace {

// Shows and clears the thread's pending exception; true when there was one.
bool ReportPending(const char* step) {
    base::Owned<exceptions::IException> pending(rtman::GetRuntimeManagerInstance()->TakePendingException());
    if (!pending) {
        return false;
    }
    std::printf("[sqlite] %s failed:\n", step);
    std::fflush(stdout);  // the report goes to the standard error stream
    pending->Show();
    return true;
}

struct Planet {
    const char* name;
    int moons;
    double radiusKm;
};

constexpr Planet kPlanets[] = {
    {"Mercury", 0, 2439.7}, {"Earth", 1, 6371.0}, {"Mars", 2, 3389.5}, {"Jupiter", 95, 69911.0}};

}  // namespace

void DemoSqlite() {
    char pattern[] = "/tmp/qox-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("[sqlite] mkdtemp");
        return;
    }
    const std::string directory = pattern;
    // Removes the directory on every way out; declared first, so it goes after the connection.
    struct RemoveOnExit {
        const std::string& path;
        ~RemoveOnExit() { std::filesystem::remove_all(path); }
    } removeDirectory{directory};
    const std::string path = directory + "/planets.db";
    std::printf("[sqlite] creating %s\n", path.c_str());

    // Each object goes back to the library with its handle, on every way out, statements before the
    // connection they hold (handles go in reverse order of their declaration).
    base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance(path.c_str()));
    if (!database) {
        ReportPending("opening the database");
        return;
    }

    if (base::Owned<rdbms::IStatement> create{
            database->CreateStatement("CREATE TABLE planets (name TEXT, moons INTEGER, radius_km REAL, crest BLOB)")}) {
        create->Step();
    }

    // One prepared statement, bound and run once per row, inside one transaction.
    {
        base::Owned<rdbms::IStatement> begin(database->CreateStatement("BEGIN"));
        base::Owned<rdbms::IStatement> insert(
            database->CreateStatement("INSERT INTO planets VALUES (:name, :moons, :radius, :crest)"));
        base::Owned<rdbms::IStatement> commit(database->CreateStatement("COMMIT"));
        if (begin && insert && commit) {
            begin->Step();
            for (const Planet& planet : kPlanets) {
                const unsigned char crest[] = {static_cast<unsigned char>(planet.name[0]), 0x00, 0xFF};
                insert->Bind(":name", planet.name);
                insert->Bind(":moons", planet.moons);  // an int binds as it is, no cast
                insert->Bind(":radius", planet.radiusKm);
                insert->Bind(":crest", crest, static_cast<int>(sizeof crest));
                insert->Step();
                insert->Reset();
            }
            commit->Step();
            std::printf("[sqlite] inserted %zu rows with bound parameters\n", std::size(kPlanets));
        }
    }
    if (ReportPending("filling the table")) {
        return;
    }

    // Read back by column name: StepRow says whether a row is ready. A size_t and a std::string bind
    // as they are.
    const std::size_t minimumMoons = 1;
    const std::string namePattern = "%r%";
    base::Owned<rdbms::IStatement> select(database->CreateStatement(
        "SELECT name, moons, radius_km, crest FROM planets WHERE moons >= :min AND name LIKE :pattern "
        "ORDER BY radius_km DESC"));
    if (select) {
        select->Bind(":min", minimumMoons);
        select->Bind(":pattern", namePattern);
        while (rdbms::StepRow(*select)) {
            int crestBytes = 0;
            select->GetColumnValueBlob("crest", crestBytes);
            std::printf("[sqlite] %-8s moons=%-3lld radius=%8.1f km crest=%d bytes\n",
                        select->GetColumnValueText("name"), select->GetColumnValueInteger("moons"),
                        select->GetColumnValueFloat("radius_km"), crestBytes);
        }

        // A mistake on purpose: the column is "moons", not "Moons". Recorded, not thrown.
        select->Reset();
        if (rdbms::StepRow(*select)) {
            std::printf("[sqlite] reading the column \"Moons\" (names are case-sensitive)\n");
            select->GetColumnValueInteger("Moons");
            ReportPending("reading \"Moons\"");
        }
    }
    ReportPending("reading the table");
    std::printf("[sqlite] the statement, the connection and the directory go with their scope\n");
}

// The SQLite layer: a small database in a temporary directory, filled through bound statements and
// read back by column name. Failures are recorded on the thread, not thrown: the demo checks the
// pending exception after the steps that matter, and shows one on purpose.
#include <qox64/exceptions.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "demo_sections.h"

namespace {

// Shows and clears the thread's pending exception; true when there was one.
bool ReportPending(const char* step) {
    exceptions::IException* pending = rtman::GetRuntimeManagerInstance()->TakePendingException();
    if (pending == nullptr) {
        return false;
    }
    std::printf("[sqlite] %s failed:\n", step);
    std::fflush(stdout);  // the report goes to the standard error stream
    pending->Show();
    pending->Release();
    return true;
}

struct Planet {
    const char* name;
    long long moons;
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
    const std::string path = directory + "/planets.db";
    std::printf("[sqlite] creating %s\n", path.c_str());

    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(path.c_str());
    if (database == nullptr) {
        ReportPending("opening the database");
        std::filesystem::remove_all(directory);
        return;
    }

    rdbms::IStatement* create =
        database->CreateStatement("CREATE TABLE planets (name TEXT, moons INTEGER, radius_km REAL, crest BLOB)");
    if (create != nullptr) {
        create->Step();
        create->Release();
    }

    // One prepared statement, bound and run once per row, inside one transaction.
    rdbms::IStatement* begin = database->CreateStatement("BEGIN");
    rdbms::IStatement* insert =
        database->CreateStatement("INSERT INTO planets VALUES (:name, :moons, :radius, :crest)");
    rdbms::IStatement* commit = database->CreateStatement("COMMIT");
    if (begin != nullptr && insert != nullptr && commit != nullptr) {
        begin->Step();
        for (const Planet& planet : kPlanets) {
            const unsigned char crest[] = {static_cast<unsigned char>(planet.name[0]), 0x00, 0xFF};
            insert->Bind(":name", planet.name);
            insert->Bind(":moons", planet.moons);
            insert->Bind(":radius", planet.radiusKm);
            insert->Bind(":crest", crest, static_cast<int>(sizeof crest));
            insert->Step();
            insert->Reset();
        }
        commit->Step();
        std::printf("[sqlite] inserted %zu rows with bound parameters\n", std::size(kPlanets));
    }
    for (rdbms::IStatement* statement : {begin, insert, commit}) {
        if (statement != nullptr) {
            statement->Release();
        }
    }
    if (ReportPending("filling the table")) {
        database->Release();
        std::filesystem::remove_all(directory);
        return;
    }

    // Read back by column name. Step does not say whether a row is ready, so the count comes first.
    rdbms::IStatement* count = database->CreateStatement("SELECT count(*) AS n FROM planets");
    long long rows = 0;
    if (count != nullptr) {
        count->Step();
        rows = count->GetColumnValueInteger("n");
        count->Release();
    }
    rdbms::IStatement* select =
        database->CreateStatement("SELECT name, moons, radius_km, crest FROM planets ORDER BY radius_km DESC");
    if (select != nullptr) {
        for (long long row = 0; row < rows; ++row) {
            select->Step();
            int crestBytes = 0;
            select->GetColumnValueBlob("crest", crestBytes);
            std::printf("[sqlite] %-8s moons=%-3lld radius=%8.1f km crest=%d bytes\n",
                        select->GetColumnValueText("name"), select->GetColumnValueInteger("moons"),
                        select->GetColumnValueFloat("radius_km"), crestBytes);
        }

        // A mistake on purpose: the column is "moons", not "Moons". Recorded, not thrown.
        std::printf("[sqlite] reading the column \"Moons\" (names are case-sensitive)\n");
        select->GetColumnValueInteger("Moons");
        ReportPending("reading \"Moons\"");
        select->Release();
    }
    ReportPending("reading the table");

    // The connection closes with its last reference.
    database->Release();
    std::filesystem::remove_all(directory);
    std::printf("[sqlite] database closed and removed\n");
}

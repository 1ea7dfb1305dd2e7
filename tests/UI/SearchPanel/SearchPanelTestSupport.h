#pragma once

#include "ManualClock.h"
#include "TestWait.h"
#include "TranscriptEntry.h"

#include "Services/AppDetector.h"
#include "Storage/ClipStore.h"
#include "Storage/Database.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "UI/SearchPanel/SearchPanelController.h"
#include "UI/SearchPanel/TranscriptCardList.h"
#include "Utilities/Hashing.h"

#include <QScrollBar>
#include <QStringList>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// A history panel over a real transcript store in a temporary folder. Every store read of the
// transcript list is recorded (with its bound values) by a trace on the connection.
struct PanelFixture {
    QTemporaryDir tmp;
    DatabaseManager manager { tmp.path() };
    std::unique_ptr<MediaFileManager> media;
    ManualClock clock { 1'750'000'000.0 };
    std::unique_ptr<ClipStore> store;
    std::mutex readsMutex;
    QStringList reads;
    // Runs on the search queue inside each list read, before it returns.
    std::function<void()> duringRead;
    std::unique_ptr<SearchPanelController> panel;

    explicit PanelFixture(int transcripts = 0, bool withStore = true)
    {
        AppDetector::shared(); // bound to the real workspace before any fake is installed
        manager.setup();
        media = std::make_unique<MediaFileManager>(tmp.path() + "/media");
        store = std::make_unique<ClipStore>(*manager.dbQueue(), *media, clock);
        for (int i = 0; i < transcripts; ++i)
            insert(QStringLiteral("transcript number %1 about the weekly plan").arg(i), 1'700'000'000.0 + i);
        manager.dbQueue()->write([this](Database& db) {
            sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &PanelFixture::trace, this);
        });
        panel = std::make_unique<SearchPanelController>(clock);
        if (withStore)
            panel->setClipStore(store.get());
        panel->setup();
    }
    ~PanelFixture()
    {
        panel.reset();
        manager.dbQueue()->write([](Database& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
    }

    qint64 insert(const QString& text, double createdAt, const QString& source = QString::fromLatin1(kVoiceSourceApp))
    {
        return store->insert(transcriptEntry(text, createdAt, source));
    }

    void sql(const QString& statement)
    {
        manager.dbQueue()->write([&](Database& db) { db.execute(statement); });
    }

    int readCount()
    {
        std::lock_guard lock(readsMutex);
        return int(reads.size());
    }
    QString lastRead()
    {
        std::lock_guard lock(readsMutex);
        return reads.isEmpty() ? QString() : reads.last();
    }

    // Shows the panel and waits for its first page.
    void show(int expectedCards)
    {
        panel->toggle();
        EXPECT_TRUE(TestWait::until([&] { return panel->displayedCount() == expectedCards && !panel->isSearching(); }));
    }

    QScrollBar* hbar() { return panel->collectionView()->horizontalScrollBar(); }

    // Scrolls the row to its end and waits until the paging step it started is over.
    void scrollToEnd()
    {
        panel->collectionView()->layoutNow();
        hbar()->setValue(hbar()->maximum());
        EXPECT_TRUE(TestWait::until([&] { return !panel->isLoadingMore(); }));
    }

private:
    static int trace(unsigned, void* context, void* statement, void*)
    {
        auto* self = static_cast<PanelFixture*>(context);
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        const QString text = QString::fromUtf8(expanded ? expanded : "");
        sqlite3_free(expanded);
        if (text.startsWith(QLatin1String("SELECT")) && text.contains(QLatin1String("source_app ="))) {
            {
                std::lock_guard lock(self->readsMutex);
                self->reads << text;
            }
            if (self->duringRead)
                self->duringRead();
        }
        return 0;
    }
};

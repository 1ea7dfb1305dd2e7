/*
 * Holds the onboarding screens' fixed content: roles, skill suggestions, interest options and
 * feature cards. Most tables are function-local statics built on first call and returned by
 * reference. recordingModes is built on each call, because its voice-notes blurb depends on the
 * current shortcut text. role and hardSkillSuggestions look entries up by role id.
 */
#include "UI/Onboarding/OnboardingCatalog.h"
#include "Services/ShortcutRegistrations.h"

#include "UI/Preferences/KeyRecorderView.h"
#include "Utilities/Settings.h"

namespace OnboardingCatalog {

const std::vector<Role>& roles()
{
    // Fifteen rows with distinct ids, each followed by a display name and a symbol string. "other"
    // is the catch-all and has no hard-skill table.
    static const std::vector<Role> rows = {
        { "software", "Software Engineering", QStringLiteral("\U0001F4BB") },
        { "data", "Data & Machine Learning", QStringLiteral("\U0001F916") },
        { "product", "Product Management", QStringLiteral("\U0001F4E6") },
        { "design", "Design", QStringLiteral("\U0001F3A8") },
        { "marketing", "Marketing", QStringLiteral("\U0001F4E3") },
        { "sales", "Sales", QStringLiteral("\U0001F4C8") },
        { "finance", "Finance & Accounting", QStringLiteral("\U0001F4B0") },
        { "law", "Law & Legal", QStringLiteral("\u2696\uFE0F") },
        { "consulting", "Consulting", QStringLiteral("\U0001F4BC") },
        { "hr", "HR & Recruiting", QStringLiteral("\U0001F91D") },
        { "support", "Customer Support", QStringLiteral("\U0001F3A7") },
        { "operations", "Operations", QStringLiteral("\u2699\uFE0F") },
        { "healthcare", "Healthcare", QStringLiteral("\U0001FA7A") },
        { "education", "Education", QStringLiteral("\U0001F393") },
        { "other", QStringLiteral("Something else\u2026"), QStringLiteral("\u2728") },
    };
    return rows;
}

const QHash<QString, QStringList>& hardSkillsByRole()
{
    // Keyed by role id with exact, case-sensitive matching. It covers every role except "other",
    // which falls back to defaultHardSkills through hardSkillSuggestions.
    static const QHash<QString, QStringList> table = {
        { "software", { "Python", "JavaScript / TypeScript", "Java", "Swift", "Go", "SQL", "System design",
                          "Algorithms & data structures", "React", "Cloud (AWS/GCP)", "Docker & Kubernetes", "CI/CD" } },
        { "data", { "Python", "SQL", "Machine learning", "Deep learning", "Statistics", "Pandas / NumPy",
                      "Data visualization", "A/B testing", "Spark", "LLMs & prompt engineering" } },
        { "product", { "Roadmapping", "User research", "A/B testing", "SQL & analytics", "Agile / Scrum",
                         "PRD writing", "Stakeholder management", "Go-to-market", "Metrics & KPIs" } },
        { "design", { "Figma", "UX research", "Prototyping", "Design systems", "Interaction design",
                        "Visual design", "Accessibility", "Usability testing" } },
        { "marketing", { "SEO / SEM", "Content marketing", "Performance ads", "Email marketing",
                           "Analytics (GA4)", "Social media", "Brand strategy", "CRM & automation" } },
        { "sales", { "Prospecting", "Discovery calls", "Negotiation", "CRM (Salesforce)", "Pipeline management",
                       "Forecasting", "Enterprise sales", "Objection handling" } },
        { "finance", { "Financial modeling", "Excel", "Valuation", "Accounting (GAAP/IFRS)",
                         "Budgeting & forecasting", "SQL", "Risk analysis", "Reporting" } },
        { "law", { "Contract law", "Corporate law", "Litigation", "Legal research", "Compliance",
                     "Due diligence", "Negotiation", "IP law" } },
        { "consulting", { "Case interviews", "Market sizing", "Financial modeling", "Slide craft",
                            "Stakeholder interviews", "Data analysis", "Strategy frameworks" } },
        { "hr", { "Sourcing", "Interviewing", "Employer branding", "Compensation & benefits", "HRIS systems",
                    "Employee relations", "Onboarding programs" } },
        { "support", { "Ticketing (Zendesk)", "Troubleshooting", "Product knowledge", "SLAs & escalation",
                         "CRM tools", "Knowledge bases" } },
        { "operations", { "Process optimization", "Project management", "Supply chain", "Data analysis",
                            "Lean / Six Sigma", "Vendor management" } },
        { "healthcare", { "Patient care", "Clinical documentation", "HIPAA compliance", "EMR systems",
                            "Care coordination", "Medical terminology" } },
        { "education", { "Curriculum design", "Classroom management", "Assessment design", "EdTech tools",
                           "Differentiated instruction" } },
    };
    return table;
}

const QStringList& defaultHardSkills()
{
    // The suggestions for an absent or unlisted role. "Public speaking" also appears in
    // softSkills.
    static const QStringList list = { "Project management", "Data analysis", "Excel", "SQL",
        "Writing & documentation", "Public speaking", "Budgeting", "Research", "CRM tools", "Process design" };
    return list;
}

const QStringList& softSkills()
{
    // A single list that does not vary with the role.
    static const QStringList list = { "Communication", "Leadership", "Teamwork", "Problem solving", "Adaptability",
        "Time management", "Negotiation", "Critical thinking", "Empathy", "Conflict resolution", "Public speaking",
        "Attention to detail" };
    return list;
}

const std::vector<InterestOption>& interestOptions()
{
    // Two options, each an id, a symbol name, a title and a description.
    static const std::vector<InterestOption> rows = {
        { "interview", "checkmark.seal.fill", "Interview assist",
            QStringLiteral("I'm preparing for job interviews \u2014 build my personal copilot from my role, skills and CV.") },
        { "general", "waveform", "Meetings, notes & live AI",
            QStringLiteral("I'm here to record and transcribe meetings, take voice notes, and ask AI during calls "
                           "\u2014 no interview prep needed.") },
    };
    return rows;
}

const std::vector<Feature>& pitchFeatures()
{
    // Three fixed cards, each a symbol name, a title and a blurb.
    static const std::vector<Feature> rows = {
        { "bolt.fill", "Best-in-class transcription & AI answers",
            QStringLiteral("Live transcription and instant answers, powered only by the latest models from leading "
                           "frontier labs \u2014 the best context, the best answers.") },
        { "speaker.wave.2.fill", "Mic + system audio, separately",
            QStringLiteral("Your microphone and the call's system audio are recorded and transcribed on separate "
                           "channels, so the AI understands the context better.") },
        { "checkmark.seal.fill", "Never fail an interview",
            QStringLiteral("Always know the answer \u2014 technical or non-technical, soft skills or hard skills.") },
    };
    return rows;
}

std::vector<Feature> recordingModes(const std::optional<QString>& stopAndPasteKeys)
{
    // Four modes, returned by value. When stopAndPasteKeys holds a value, it is substituted into
    // the voice-notes blurb. Otherwise the blurb names the Stop & Paste control instead. An empty
    // string inside the optional still counts as present.
    return {
        { "bolt.fill", "Live AI",
            QStringLiteral("Streams your mic and the call's system audio into a live on-screen transcript \u2014 with "
                           "Ask AI one click away whenever you need an answer mid-call.") },
        { "person.2.wave.2.fill", "Meeting recording",
            QStringLiteral("Records both sides of the call and delivers a speaker-separated transcript the moment you "
                           "stop \u2014 perfect for minutes and follow-ups.") },
        { "mic.fill", "Voice notes",
            stopAndPasteKeys
                ? QStringLiteral("Quick mic-only memos, transcribed automatically \u2014 press %1 to stop and paste "
                                 "straight into whatever you're typing.")
                      .arg(*stopAndPasteKeys)
                : QStringLiteral("Quick mic-only memos, transcribed automatically \u2014 Stop & Paste on the recording "
                                 "panel pastes them straight into whatever you're typing.") },
        { "clock.arrow.circlepath", "Searchable history",
            QStringLiteral("Every recording is saved on this computer \u2014 search, review and copy any past "
                           "transcript whenever you need it.") },
    };
}

std::vector<Feature> recordingModes()
{
    // Takes the shortcut text from ShortcutRegistrations::liveShortcutText for the voicePaste
    // binding. Whether that optional holds a value decides which voice-notes blurb is used.
    return recordingModes(ShortcutRegistrations::liveShortcutText(KeyRecorderView::Binding::voicePaste));
}

QString recordingModesSubtitle(const std::optional<QString>& voiceKeys, bool trayShown)
{
    const QString where = trayShown ? QStringLiteral("from the tray or the recording panel") : QStringLiteral("from the recording panel");
    // There are four outcomes. With keys K and a tray: "One hotkey (K), three modes — switch
    // anytime from the tray or the recording panel." With no keys and no tray: "Three modes —
    // switch anytime from the recording panel." With no keys but a tray, the verb becomes "start
    // and switch". The two-argument arg fills %1 and %2 in one pass, so a % sequence inside the
    // keys text is not replaced again.
    return voiceKeys ? QStringLiteral("One hotkey (%1), three modes \u2014 switch anytime %2.").arg(*voiceKeys, where)
                     : QStringLiteral("Three modes \u2014 %1 anytime %2.").arg(trayShown ? QStringLiteral("start and switch") : QStringLiteral("switch"), where);
}

std::optional<Role> role(const QString& id)
{
    // A linear scan over the fifteen rows that returns a copy of the first match. An unknown or
    // empty id gives nullopt.
    for (const Role& r : roles())
        if (r.id == id)
            return r;
    return std::nullopt;
}

QStringList hardSkillSuggestions(const std::optional<QString>& roleID)
{
    // No role id, or one missing from the table such as "other", gives the default list. Either
    // way a copy is returned.
    if (roleID) {
        const auto it = hardSkillsByRole().constFind(*roleID);
        if (it != hardSkillsByRole().constEnd())
            return *it;
    }
    return defaultHardSkills();
}

} // namespace OnboardingCatalog

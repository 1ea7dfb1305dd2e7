/*
 * Shows what the shared hotkey registrar reports: its description, with an optional note added
 * after it, and, when the registrar offers a consent choice, a question and a button that gives or
 * withdraws consent. refresh reads all of it again from the registrar each time, so it runs after
 * construction, after setNote and after each toggle.
 */
#include "UI/Preferences/ShortcutHoldingBox.h"

#include "Foundation/NotificationCenter.h"
#include "Platform/HotkeyRegistrar.h"
#include "UI/Preferences/PrefsPaneStyle.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ShortcutHoldingBox::ShortcutHoldingBox(QWidget* parent)
    : QWidget(parent)
    , m_description(PrefsPaneStyle::makeDescription(QString(), this))
    , m_question(PrefsPaneStyle::makeDescription(QString(), this))
    , m_button(new QPushButton(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_description->setWordWrap(true);
    m_question->setWordWrap(true);
    layout->addWidget(m_description);
    layout->addWidget(m_question);
    layout->addWidget(m_button, 0, Qt::AlignLeft);
    connect(m_button, &QPushButton::clicked, this, &ShortcutHoldingBox::toggleConsent);
    refresh();
}

void ShortcutHoldingBox::refresh()
{
    const HotkeyRegistrar& registrar = HotkeyRegistrar::shared();
    QString description = registrar.mechanismDescription();
    if (!m_note.isEmpty())
        description += (description.isEmpty() ? QString() : QStringLiteral(" ")) + m_note;
    m_description->setText(description);
    m_description->setVisible(!description.isEmpty());
    const std::optional<HotkeyConsentOffer> offer = registrar.consentOffer();
    const bool consent = registrar.hasConsent();
    m_question->setText(offer && !consent ? offer->question : QString());
    // The question shows only while consent is still missing, and the button label switches
    // between accept and withdraw.
    m_question->setVisible(offer && !consent);
    if (offer)
        m_button->setText(consent ? offer->withdrawLabel : offer->acceptLabel);
    m_button->setVisible(offer.has_value());
}

void ShortcutHoldingBox::setNote(const QString& note)
{
    m_note = note;
    refresh();
}

void ShortcutHoldingBox::toggleConsent()
{
    HotkeyRegistrar& registrar = HotkeyRegistrar::shared();
    // Without an offer, the button is hidden and there is nothing to toggle.
    if (!registrar.consentOffer())
        return;
    registrar.setConsent(!registrar.hasConsent());
    // Observers register the shortcuts again, now held the new way, before this returns.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    // Refreshed after the post, so the labels show the state the observers left.
    refresh();
    Q_EMIT consentChanged();
}

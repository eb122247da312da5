#include "platform/ui/browser/page_bridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <utility>

#include "platform/core/com.h"
#include "platform/ui/browser/wide_qt.h"

using html_dialog_detail::PageBridge;

namespace {

const QString kBridgeScriptName = QStringLiteral("quarrin-halvorn-page-bridge");
const QString kExternalScriptName = QStringLiteral("quarrin-halvorn-page-external");
const QString kKeysScriptName = QStringLiteral("quarrin-halvorn-page-keys");
const QString kClipboardScriptName = QStringLiteral("quarrin-halvorn-page-clipboard");
const QString kClipboardWriteScriptName = QStringLiteral("quarrin-halvorn-page-clipboard-write");
const QString kFormsScriptName = QStringLiteral("quarrin-halvorn-page-forms");
// The event by which window.external hands a call to the bridge; page script may send
// it as well, and gains nothing by it.
const QString kCallEvent = QStringLiteral("quarrin-halvorn-external-call");

QString ReadResource(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A script that every frame runs when its document is created, before the page's own:
// prelude (definitions it expects) and then the resource, inside one function, so that
// none of its names is left in the world's global scope.
//
// These are the profile's scripts, not the page's: a page's scripts reach a frame that
// renders in a process of its own (another site's, with the trusted origins isolated)
// only by way of its page's top frame in that process, which it does not have there,
// and Qt 6.8's engine then runs none of them in it. The profile's reach every renderer
// the profile starts, and the profile is this run's and its page's alone.
QWebEngineScript FrameScript(const QString& name, QWebEngineScript::ScriptWorldId world, const QString& prelude,
                             const QString& resource)
{
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(QStringLiteral("(function () {\n") + prelude + ReadResource(resource) +
                         QStringLiteral("\n})();\n"));
    return script;
}

// A JavaScript literal of the text.
QString ScriptString(const QString& text)
{
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString ScriptStrings(const QStringList& texts)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact));
}

// The names of the external object's methods, as it lists them.
QStringList MethodNames(IDispatch* external)
{
    QStringList names;
    void* listed = nullptr;
    if (external->QueryInterface(IID_IDispatchEx, &listed) != S_OK || listed == nullptr)
        return names;
    const ComPtr members(static_cast<IDispatchEx*>(listed));
    DISPID id = DISPID_STARTENUM;
    while (members->GetNextDispID(fdexEnumAll, id, &id) == S_OK) {
        WString name;
        if (members->GetMemberName(id, &name) == S_OK)
            names << FromWide(name);
    }
    return names;
}

QStringList Texts(const std::vector<WString>& texts)
{
    QStringList list;
    for (const WString& text : texts)
        list << FromWide(text);
    return list;
}

VARIANT DecodeArgument(const QVariant& encoded)
{
    const QVariantList pair = encoded.toList();
    if (pair.isEmpty())
        return {};
    const QString tag = pair.at(0).toString();
    const QVariant value = pair.size() > 1 ? pair.at(1) : QVariant();
    if (tag == u"s" && value.typeId() == QMetaType::QString)
        return ToWide(value.toString());
    if (tag == u"n" && value.canConvert<double>() && !value.isNull())
        return value.toDouble();
    if (tag == u"b" && value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (tag == u"z")
        return nullptr;
    // undefined, objects, functions and anything malformed: no value a method can take
    return {};
}

}  // namespace

PageBridge::PageBridge(Run& run, IDocHostUIHandler* uiHandler) : m_run(run), m_uiHandler(uiHandler) {}

void PageBridge::Attach(QWebEnginePage& page)
{
    m_page = &page;
    // In the application world of every frame. window.external and the keys follow once
    // the host's object is known (InstallCallerScripts).
    const quint64 secret[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    page.profile()->scripts()->insert(
        FrameScript(kBridgeScriptName, QWebEngineScript::ApplicationWorld,
                    QStringLiteral("const bridgeSecret = ") +
                        ScriptString(QString::fromLatin1(
                            QByteArray(reinterpret_cast<const char*>(secret), sizeof secret).toHex())) +
                        QStringLiteral(";\nconst callEvent = ") + ScriptString(kCallEvent) + QStringLiteral(";\n"),
                    QStringLiteral(":/halvorn/page_bridge.js")));

    auto* channel = new QWebChannel(&page);
    channel->registerObject(QStringLiteral("host"), this);
    page.setWebChannel(channel, QWebEngineScript::ApplicationWorld);
}

void PageBridge::InstallCallerScripts(const std::vector<WString>& callerOrigins,
                                      const std::vector<WString>& clipboardOrigins)
{
    if (!m_page)
        return;
    m_methodNames.clear();
    IDispatch* reference = nullptr;
    if (m_uiHandler && m_uiHandler->GetExternal(&reference) == S_OK && reference != nullptr)
        m_methodNames = MethodNames(ComPtr(reference).get());
    m_callerOrigins = Texts(callerOrigins);

    QWebEngineScriptCollection& scripts = *m_page->profile()->scripts();
    for (const QString& name :
         {kExternalScriptName, kKeysScriptName, kClipboardScriptName, kClipboardWriteScriptName, kFormsScriptName}) {
        for (const QWebEngineScript& old : scripts.find(name))
            scripts.remove(old);
    }
    const QString origins =
        QStringLiteral("const callerOrigins = ") + ScriptStrings(m_callerOrigins) + QStringLiteral(";\n");
    const QString clipboard =
        QStringLiteral("const clipboardOrigins = ") + ScriptStrings(Texts(clipboardOrigins)) + QStringLiteral(";\n");
    scripts.insert(FrameScript(kClipboardScriptName, QWebEngineScript::ApplicationWorld, clipboard,
                               QStringLiteral(":/halvorn/page_clipboard.js")));
    scripts.insert(FrameScript(kClipboardWriteScriptName, QWebEngineScript::MainWorld, clipboard,
                               QStringLiteral(":/halvorn/page_clipboard_write.js")));
    scripts.insert(FrameScript(kExternalScriptName, QWebEngineScript::MainWorld,
                               QStringLiteral("const methodNames = ") + ScriptStrings(m_methodNames) +
                                   QStringLiteral(";\n") + origins + QStringLiteral("const callEvent = ") +
                                   ScriptString(kCallEvent) + QStringLiteral(";\n"),
                               QStringLiteral(":/halvorn/page_external.js")));
    scripts.insert(FrameScript(kKeysScriptName, QWebEngineScript::ApplicationWorld, origins,
                               QStringLiteral(":/halvorn/page_keys.js")));
    scripts.insert(FrameScript(kFormsScriptName, QWebEngineScript::ApplicationWorld, origins,
                               QStringLiteral(":/halvorn/page_forms.js")));
}

void PageBridge::documentArrived(bool isTop, const QString& url)
{
    if (!m_run.TakesPageEvents() || !m_page)
        return;
    // The engine's own page for a navigation that failed brings nothing of its server's.
    if (url.startsWith(QStringLiteral("chrome-error:"), Qt::CaseInsensitive))
        return;
    // The document's own address, as it was when it arrived: the page's address may not
    // have caught up with the navigation yet, or may have moved on to the next.
    if (isTop)
        m_run.DocumentArrived(m_page, ToWide(QUrl(url).toString(QUrl::FullyEncoded)));
    else
        m_run.DocumentArrived(nullptr, ToWide(url));
}

void PageBridge::topDocumentParsed(const QString& url, int answerStatus)
{
    if (!m_run.TakesPageEvents() || !m_page)
        return;
    m_run.TopDocumentParsed(ToWide(QUrl(url).toString(QUrl::FullyEncoded)), answerStatus);
}

void PageBridge::externalCalls(const QString& origin, const QVariantList& calls)
{
    if (!m_uiHandler || !m_run.TakesPageEvents() || !m_callerOrigins.contains(origin))
        return;
    std::vector<std::pair<WString, std::vector<VARIANT>>> decoded;
    for (const QVariant& call : calls) {
        const QVariantList parts = call.toList();
        if (parts.size() != 2 || parts.at(0).typeId() != QMetaType::QString)
            continue;
        std::vector<VARIANT> args;
        for (const QVariant& arg : parts.at(1).toList())
            args.push_back(DecodeArgument(arg));
        decoded.emplace_back(ToWide(parts.at(0).toString()), std::move(args));
    }
    m_run.BeforePageCalls();
    if (!m_run.TakesPageEvents())
        return;
    IDispatch* reference = nullptr;
    if (m_uiHandler->GetExternal(&reference) != S_OK || reference == nullptr)
        return;
    const ComPtr external(reference);
    // Every call of one script run, even after one of them has ended the dialog's run.
    for (const auto& [name, args] : decoded) {
        DISPID id = DISPID_UNKNOWN;
        if (external->GetIDsOfNames(name, &id) == S_OK)
            external->Invoke(id, args);
    }
}

#include "log_filter.h"

#include "catalogue.h"
#include "log_view_settings.h"

#include <QMutexLocker>

#include <cstring>

namespace {

constexpr int kFields = 5;
constexpr int kSessionField = 1;

QString fieldText(const char* field, LogTextCodec& codec) {
  return field ? codec.toQString(field, int(std::strlen(field)) + 1) : QString();
}

}  // namespace

QString SessionLinks::sessionId(const char* field) {
  if (!field) return QString();
  const char* dot = std::strchr(field, '.');
  return QString::fromLatin1(field, dot ? int(dot - field) : int(std::strlen(field)));
}

SessionLink* SessionLinks::linkFor(const QString& id) {
  SessionLink*& link = links_[id];
  if (!link) {
    link = new SessionLink;
    link->id = id;
  }
  return link;
}

void SessionLinks::learn(const char* session, const char* message, const QList<QByteArray>& nextPrefixes,
                         const QList<QByteArray>& prevPrefixes) {
  if (!session || !message) return;
  const QByteArray text = QByteArray::fromRawData(message, int(std::strlen(message)));
  QByteArray other;
  const bool successor = findSessionId(nextPrefixes, text, other);
  if (!successor && !findSessionId(prevPrefixes, text, other)) return;
  const QString self = sessionId(session);
  const QString found = QString::fromLatin1(other);
  QMutexLocker hold(&lock_);
  SessionLink* s = linkFor(self);
  SessionLink* x = linkFor(found);
  if (successor) {
    s->next = x;
    x->previous = s;
  } else {
    x->next = s;
    s->previous = x;
  }
}

bool SessionLinks::hasPrevious(const QString& id) { return !previous(id).isEmpty(); }

bool SessionLinks::hasNext(const QString& id) { return !next(id).isEmpty(); }

QString SessionLinks::previous(const QString& id) {
  QMutexLocker hold(&lock_);
  const SessionLink* link = links_.value(id);
  return link && link->previous ? link->previous->id : QString();
}

QString SessionLinks::next(const QString& id) {
  QMutexLocker hold(&lock_);
  const SessionLink* link = links_.value(id);
  return link && link->next ? link->next->id : QString();
}

QList<QString> SessionLinks::collect(const QString& seed) {
  QMutexLocker hold(&lock_);
  QList<QString> out;
  SessionLink* start = links_.value(seed);
  if (!start || (!start->previous && !start->next)) return out;
  out.append(start->id);
  // Each link is cleared as the walk follows it, so a chain that loops back ends.
  for (SessionLink* at = start; at->previous;) {
    SessionLink* before = at->previous;
    at->previous = nullptr;
    out.append(before->id);
    at = before;
  }
  for (SessionLink* at = start; at->next;) {
    SessionLink* after = at->next;
    at->next = nullptr;
    out.append(after->id);
    at = after;
  }
  return out;
}

void SessionLinks::clear() {
  QMutexLocker hold(&lock_);
  qDeleteAll(links_);
  links_.clear();
}

bool ELogFilterText::accepts(char** fields, LogTextCodec& codec) {
  for (int i = 0; i < kFields; ++i) {
    if (fieldText(fields[i], codec).indexOf(searchText, 0, Qt::CaseSensitivity(caseSensitivity)) >= 0) return true;
  }
  return false;
}

QString ELogFilterText::description() {
  return tt::AnyColumnContains + searchText + QStringLiteral("'") +
         (caseSensitivity == Qt::CaseSensitive ? tt::CaseSensitive : tt::CaseInsensitive);
}

bool ELogFilterColumn::accepts(char** fields, LogTextCodec& codec) {
  if (column < 0 || column >= kFields) return false;
  const QString text = fieldText(fields[column], codec);
  if (!prefixMatch) return text == value;
  return text.startsWith(value) && (text.size() == value.size() || text[value.size()] == QLatin1Char('.'));
}

QString ELogFilterColumn::description() {
  return (prefixMatch ? tt::ColumnP1StartsWithP2 : tt::ColumnP1EqualToP2).arg(header_, value);
}

bool ELogFilterSessionList::accepts(char** fields, LogTextCodec&) {
  return sessions.contains(SessionLinks::sessionId(fields[kSessionField]));
}

QString ELogFilterSessionList::description() {
  QString text = tt::SessionsLinkedWithP2;
  return text.replace(QStringLiteral("%2"), historyText());
}

void ELogFilterSessionList::collectLinkedSessions() {
  QList<QString> found = links_->collect(seedSession);
  if (!found.isEmpty()) sessions = found;
}

// The log viewer's row filters and the links between IKE sessions. A filter is owned by the table's model; the
// loading thread asks it of every line whether the line passes. Links (a session's predecessor and successor, by
// rekeying, resumption or succession) are learnt from the messages of the lines the model splits.
#pragma once

#include "log_text_codec.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

// One IKE session id (without a "." suffix) that a link mentions.
struct SessionLink {
  QString id;
  SessionLink* previous = nullptr;
  SessionLink* next = nullptr;
};

// The links learnt so far. Written while lines are split on the GUI thread and on the loading thread: every call
// takes the object's own lock.
class SessionLinks {
public:
  SessionLinks() = default;
  ~SessionLinks() { clear(); }
  SessionLinks(const SessionLinks&) = delete;
  SessionLinks& operator=(const SessionLinks&) = delete;

  // Learns from one split line: its session field and its message. A successor named in the message (after one of
  // nextPrefixes) wins over a predecessor (after one of prevPrefixes).
  void learn(const char* session, const char* message, const QList<QByteArray>& nextPrefixes,
             const QList<QByteArray>& prevPrefixes);
  // Whether the session has a known predecessor or successor.
  bool hasPrevious(const QString& id);
  bool hasNext(const QString& id);
  // The id of the predecessor or successor; empty when none is known.
  QString previous(const QString& id);
  QString next(const QString& id);
  // The session, then its predecessors and then its successors, walking (and consuming) the links; empty when the
  // session has no link.
  QList<QString> collect(const QString& seed);
  void clear();

  // The session field's id: Latin-1, up to its first ".".
  static QString sessionId(const char* field);

private:
  SessionLink* linkFor(const QString& id);

  QMutex lock_;
  QMap<QString, SessionLink*> links_;
};

class ELogFilter : public QObject {
public:
  enum Kind { Text = 0, Column = 1, SessionList = 2 };

  using QObject::QObject;
  // fields: the line's five column values (date and time, session, level, source, message).
  virtual bool accepts(char** fields, LogTextCodec& codec) = 0;
  // What goes into the filter field's history.
  virtual QString historyText() = 0;
  // The filter in words, after " Current Filter: ".
  virtual QString description() = 0;
  virtual int kind() = 0;
};

class ELogFilterText : public ELogFilter {
public:
  ELogFilterText(const QString& text, Qt::CaseSensitivity sensitivity, QObject* parent = nullptr)
      : ELogFilter(parent), searchText(text), caseSensitivity(sensitivity) {}
  bool accepts(char** fields, LogTextCodec& codec) override;
  QString historyText() override { return searchText; }
  QString description() override;
  int kind() override { return Text; }

  QString searchText;
  int caseSensitivity;
};

// One column equal to the value or, with prefixMatch, the value alone or followed by a "." and more.
class ELogFilterColumn : public ELogFilter {
public:
  ELogFilterColumn(const QString& text, int columnIndex, bool prefix, const QString& header, QObject* parent = nullptr)
      : ELogFilter(parent), value(text), column(columnIndex), prefixMatch(prefix), header_(header) {}
  bool accepts(char** fields, LogTextCodec& codec) override;
  QString historyText() override { return value; }
  QString description() override;
  int kind() override { return Column; }

  QString value;
  int column;
  bool prefixMatch;

private:
  QString header_;
};

// The sessions linked with a seed session.
class ELogFilterSessionList : public ELogFilter {
public:
  ELogFilterSessionList(const QString& seed, SessionLinks* links, QObject* parent = nullptr)
      : ELogFilter(parent), seedSession(seed), links_(links) {
    collectLinkedSessions();
  }
  bool accepts(char** fields, LogTextCodec& codec) override;
  QString historyText() override { return sessions.isEmpty() ? QString() : sessions.first(); }
  QString description() override;
  int kind() override { return SessionList; }
  // The list anew from the seed and the links; left as it is when the seed has no link.
  void collectLinkedSessions();

  QList<QString> sessions;
  QString seedSession;

private:
  SessionLinks* links_;
};

// The editor of one group of the daemon's local settings: a row per parameter, its name and its value, with the
// editor its type asks for, checks of what is typed, tooltips from the help texts and the group's rules checked
// before anything is sent.
#pragma once

#include <uilogic/client_params.h>
#include <widgetlib/etableex.h>

#include <QString>

#include <memory>
#include <vector>

class ZOziduvTableModel : public ETableModelEx {
public:
  explicit ZOziduvTableModel(ZOZIDUV::Client::ParamGroup* group);
  ~ZOziduvTableModel() override;

  int getRowCount() const override { return static_cast<int>(params.size()); }
  QString getCell(int row, int column) const override;
  QString getCellToolTip(int row, int column) const override;
  int getCellType(int row, int column) const override;
  bool getCheckBox(int row, int column) const override;
  void setCheckBox(int row, int column, bool on) override;
  void fillComboBox(int row, int column, EComboBox* box) override;
  void setComboBox(int row, int column, EComboBox* box) override;
  void setEditBox(int row, int column, EEditBox* edit, const QString& text) override;

  ZOZIDUV::Client::ParamGroup* group() const { return group_.get(); }
  ZOZIDUV::Client::Param* param(int row) const { return params[static_cast<size_t>(row)]; }
  // What a QCD cell shows in place of a secret.
  static QString maskedSecret();

private:
  std::unique_ptr<ZOZIDUV::Client::ParamGroup> group_;
  std::vector<ZOZIDUV::Client::Param*> params;
};

class ZOziduvTable : public ETableEx {
public:
  // Takes the group and loads it from the daemon; a group that cannot be loaded disables the table.
  ZOziduvTable(QWidget* parent, ZOZIDUV::Client::ParamGroup* group);

  // True when saving may go on: the table is disabled, nothing changed, or the group's rules hold.
  bool validate(const QString& tabTitle);
  // Sends the group when it changed; reports a failure itself.
  void save();

  ZOziduvTableModel* tableModel() const { return model; }

private:
  ZOziduvTableModel* model;
};

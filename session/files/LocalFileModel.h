#pragma once

#include <QFileSystemModel>

namespace vexora {

// The local pane's model: the platform's file-system model with the columns
// written as the remote list writes them ("名称", "大小", "类型", "修改时间";
// sizes by formatByteSize, "文件夹" or "文件", "yyyy/MM/dd hh:mm"), whatever
// language the platform's own texts are in. Sorting stays the platform's.
class LocalFileModel : public QFileSystemModel {
    Q_OBJECT
public:
    using QFileSystemModel::QFileSystemModel;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
};

}  // namespace vexora
